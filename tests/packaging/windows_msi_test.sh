#!/usr/bin/env bash
# The Windows Installer package under Wine's msiexec, as a deployment tool
# runs it (/qn): without TOKEN the service is registered and left stopped; a
# higher version with TOKEN and SERVER replaces it and enrolls (the token in
# no file, registry value or log), and the service runs and connects; repair
# brings back a deleted qbagent.exe; a higher version over an enrolled
# machine keeps the enrollment and starts the service again; a lower version
# is refused; /x removes the service and the programs and keeps the
# enrollment, PURGE=1 deletes it too. A refused token fails the installation.
#   windows_msi_test.sh <package.msi> <qbagent.exe> <qbagent-service.exe> <qbagent-msi.dll>
#                       <qb_service_probe.exe> <qb-test-service.exe> <folder for a new Wine prefix>
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
msi=$(realpath "$1") exe=$(realpath "$2") service_exe=$(realpath "$3") dll=$(realpath "$4")
probe=$(realpath "$5") test_service=$(realpath "$6")
export WINEPREFIX=$(realpath -m "$7") WINEDEBUG=-all
wine=${WINE:-wine}
service_pid=""
fail() {
  echo "FAIL: $*"
  [ -f "${log:-}" ] && { echo "--- service log"; tail -20 "$log"; }
  exit 1
}
made=$(mktemp -d)
trap '[ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null; wineserver -k 2>/dev/null
  rm -rf "$WINEPREFIX" "$made"' EXIT

# Two higher versions of the same programs, the upgrades, made while the
# prefix boots.
version=$(msiinfo export "$msi" Property | sed -n 's/^ProductVersion\t\([0-9.]*\).*/\1/p' | tr -d '\r')
IFS=. read -r major minor patch <<<"$version"
makers=()
for step in 1 2; do
  "$source_dir/scripts/make-msi.sh" "$major.$minor.$((patch + step))" "$exe" "$service_exe" "$dll" \
    "$made/new$step.msi" &
  makers+=($!)
done
. "$source_dir/tests/packaging/fresh_wine_prefix.sh"
boot_fresh_prefix
wait "${makers[@]}"
[ -f "$made/new1.msi" ] && [ -f "$made/new2.msi" ] || fail "could not make the higher versions"
packages=$WINEPREFIX/drive_c/packages
mkdir -p "$packages"
cp "$msi" "$packages/old.msi"
mv "$made"/new*.msi "$packages/"

query() { "$wine" "$probe" query QuillbridgeAgent 2>/dev/null | tr -d '\r'; }
running() { query | grep -q '^state=4 '; }
service_pid_now() { query | sed -n 's/.* pid=\([0-9]*\)$/\1/p'; }
connections() { grep -c 'msg=connected' "$log" 2>/dev/null; }

installed=$(winpath "C:\\Program Files\\Quillbridge Agent")
data=$(winpath "$($wine cmd /c echo %ProgramData% | tr -d '\r')\\Quillbridge")
log=$data/logs/agent.log

product_code() { msiinfo export "$1" Property | sed -n 's/^ProductCode\t\({[^}]*}\).*/\1/p'; }
arp() {  # arp <package> <value name>: its installed-programs entry's value, or nothing
  "$wine" reg query "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$(product_code "$packages/$1")" \
    /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
msiexec() { "$wine" msiexec "$@" /qn; }

out=$WINEPREFIX/test-service.out
"$wine" "$test_service" -strict >"$out" 2>&1 &
service_pid=$!
wait_for 30 grep -q "listening on" "$out" || fail "the test service did not start"
url=$(sed -n 's/^listening on \(http[^[:space:]]*\).*/\1/p' "$out" | tr -d '\r')
new_token() {
  curl -sS --max-time 10 -X POST "$url/v1/enrollment_tokens" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p'
}
token=$(new_token) token2=$(new_token)
[ -n "$token" ] && [ -n "$token2" ] || fail "no enrollment token issued"

# A token the service refuses fails the installation and leaves nothing
# installed.
msiexec /i 'C:\packages\old.msi' TOKEN=qbe_refused "SERVER=$url" &&
  fail "an installation with a refused token succeeded"
[ ! -e "$installed/qbagent.exe" ] && ! query | grep -q state= && [ -z "$(arp old.msi DisplayName)" ] ||
  fail "the failed installation left something behind: $(ls "$installed" 2>&1; query)"

# Without TOKEN: the service is registered with its recovery actions and the
# data folder made, but not started: it waits for an enrollment.
msiexec /i 'C:\packages\old.msi' || fail "the install without TOKEN exited $?"
[ -f "$installed/qbagent.exe" ] && [ -f "$installed/qbagent-service.exe" ] ||
  fail "the programs are not in $installed: $(ls "$installed" 2>&1)"
query | grep -q '^state=1 ' || fail "the service is not registered and stopped: $(query)"
[ -d "$data" ] && [ ! -e "$data/agent.json" ] || fail "the data folder: $(ls -la "$data" 2>&1)"
# Restarted after a crash, as the machine-wide installer sets it. Wine's
# Manager takes the actions but cannot report them (the query fails there).
if recovery=$("$wine" "$probe" recovery QuillbridgeAgent 2>/dev/null | tr -d '\r'); then
  [ "$recovery" = "reset=86400 restart/5000 restart/5000 restart/60000" ] ||
    fail "the recovery actions are: $recovery"
fi
[ "$(arp old.msi DisplayVersion)" = "$version" ] || fail "no installed-programs entry for $version"
event_source='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\QuillbridgeAgent'
"$wine" reg query "$event_source" >/dev/null 2>&1 || fail "no event log source"

# A higher version with TOKEN and SERVER: the older one is replaced and the
# machine enrolled.
msiexec /i 'C:\packages\new1.msi' "TOKEN=$token" "SERVER=$url" /l*v 'C:\packages\install.log' ||
  fail "the upgrade with TOKEN exited $?"
[ -f "$data/agent.json" ] || fail "TOKEN did not enroll: $(grep -a qbagent-msi "$packages/install.log")"
wait_for 60 running || fail "the service is not running: $(query)"
wait_for 60 eval '[ "$(connections)" -ge 1 ]' || fail "the service did not connect"
[ -z "$(arp old.msi DisplayName)" ] || fail "the older version is still listed"
arp new1.msi DisplayName | grep -q 'Quillbridge Agent' || fail "no installed-programs entry"
# Wine's msi ends its log with every property, the hidden ones unmasked
# (Windows writes asterisks for those MsiHiddenProperties lists), and with
# the last deferred action's CustomActionData (Windows logs none for an
# action marked HideTarget): those lines aside, the token is in no log line,
# file or registry value.
hidden=$(sed -n 's/^Property(S): MsiHiddenProperties = \(.*\)$/\1/p' "$packages/install.log" | tr -d '\r')
echo "$hidden" | tr ';' '\n' | grep -qx TOKEN || fail "TOKEN is not hidden: $hidden"
unmasked=$(echo "$hidden;CustomActionData" | sed 's/;/|/g')
grep -avE "^Property\(S\): ($unmasked) = " "$packages/install.log" | grep -qF "$token" &&
  fail "the token is in the installer's log: $(grep -aF "$token" "$packages/install.log" | head -3)"
rm "$packages/install.log"
if grep -rqF "$token" "$WINEPREFIX/drive_c" "$WINEPREFIX"/*.reg 2>/dev/null; then
  fail "the enrollment token was written down: $(grep -rlF "$token" "$WINEPREFIX" | head -3)"
fi

# Repair restores a deleted program; the service is stopped for it and
# started again.
restarted() { running && [ "$(service_pid_now)" != "$old_pid" ]; }
old_pid=$(service_pid_now)
cp "$installed/qbagent.exe" "$WINEPREFIX/qbagent.exe.installed"
rm "$installed/qbagent.exe"
# What /fa asks of Windows Installer, in its property form: Wine's msiexec
# leaves /f with a product code unimplemented (it exits 1) and takes a
# package path for a product code (1605).
msiexec /i 'C:\packages\new1.msi' REINSTALL=ALL REINSTALLMODE=a || fail "the repair exited $?"
[ -f "$installed/qbagent.exe" ] || fail "the repair did not restore qbagent.exe"
cmp -s "$installed/qbagent.exe" "$WINEPREFIX/qbagent.exe.installed" ||
  fail "the restored qbagent.exe differs"
wait_for 60 restarted || fail "the repair did not start the service again: $(query)"

# A higher version over an enrolled machine: the enrollment stays (a new
# TOKEN is not used), the service is stopped, replaced and started again.
enrollment=$(cat "$data/agent.json")
old_pid=$(service_pid_now)
before=$(connections)
msiexec /i 'C:\packages\new2.msi' "TOKEN=$token2" "SERVER=$url" || fail "the second upgrade exited $?"
[ "$(cat "$data/agent.json")" = "$enrollment" ] || fail "the upgrade changed the enrollment"
wait_for 60 restarted || fail "the upgrade did not start the service again: $(query)"
wait_for 60 eval '[ "$(connections)" -gt "$before" ]' || fail "the upgraded service did not connect"
[ "$(arp new2.msi DisplayVersion)" = "$major.$minor.$((patch + 2))" ] || fail "the upgrade is not listed"

# A lower version is refused and changes nothing.
msiexec /i 'C:\packages\old.msi' && fail "a lower version was installed over a higher one"
[ -n "$(arp new2.msi DisplayName)" ] && [ -z "$(arp old.msi DisplayName)" ] ||
  fail "the refused downgrade changed what is installed"
running || fail "the refused downgrade stopped the service: $(query)"

# Uninstall: service and programs gone, enrollment and logs kept.
msiexec /x 'C:\packages\new2.msi' || fail "the uninstall exited $?"
! query | grep -q state= || fail "the service is still registered: $(query)"
[ ! -e "$installed/qbagent.exe" ] && [ ! -e "$installed/qbagent-service.exe" ] ||
  fail "the programs are still there: $(ls "$installed")"
[ "$(cat "$data/agent.json")" = "$enrollment" ] || fail "the uninstall removed the enrollment"
[ -s "$log" ] || fail "the uninstall removed the logs"
[ -z "$(arp new2.msi DisplayName)" ] || fail "the uninstalled version is still listed"
! "$wine" reg query "$event_source" >/dev/null 2>&1 || fail "the uninstall left the event log source"

# Installed again, the kept enrollment is used; PURGE=1 deletes it.
msiexec /i 'C:\packages\old.msi' || fail "the reinstall exited $?"
wait_for 60 running || fail "the reinstalled service does not run on the kept enrollment: $(query)"
msiexec /x 'C:\packages\old.msi' PURGE=1 || fail "the uninstall with PURGE=1 exited $?"
[ ! -e "$data" ] || fail "PURGE=1 left $(ls -R "$data")"
echo PASS
