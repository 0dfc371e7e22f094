#!/usr/bin/env bash
# The machine-wide Windows installer under Wine, as an administrator runs it
# silently: it installs both programs into Program Files, enrolls with
# /TOKEN= (the token left in no file), registers and starts the service,
# which connects and prints a raw and a PDF job; an upgrade over the running
# service starts it again with the enrollment kept; the uninstaller stops and
# deletes the service and removes the programs, keeping the enrollment.
#   windows_machine_installer_test.sh <setup.exe> <qb_service_probe.exe>
#                                     <qb-test-service.exe> <folder for a new Wine prefix>
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
setup=$(realpath "$1") probe=$(realpath "$2") test_service=$(realpath "$3")
export WINEPREFIX=$(realpath -m "$4") WINEDEBUG=-all
wine=${WINE:-wine}
service_pid=""
fail() {
  echo "FAIL: $*"
  [ -f "${log:-}" ] && { echo "--- service log"; cat "$log"; }
  exit 1
}
trap '[ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null; wineserver -k 2>/dev/null; rm -rf "$WINEPREFIX"' EXIT
. "$source_dir/tests/packaging/fresh_wine_prefix.sh"
boot_fresh_prefix
query() { "$wine" "$probe" query QuillbridgeAgent 2>/dev/null | tr -d '\r'; }
running() { query | grep -q '^state=4 '; }
service_pid_now() { query | sed -n 's/.* pid=\([0-9]*\)$/\1/p'; }

installed=$(winpath "C:\\Program Files\\Quillbridge Agent")
data=$(winpath "$($wine cmd /c echo %ProgramData% | tr -d '\r')\\Quillbridge")
log=$data/logs/agent.log
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QuillbridgeAgentMachine'

out=$WINEPREFIX/test-service.out
"$wine" "$test_service" -strict >"$out" 2>&1 &
service_pid=$!
wait_for 30 grep -q "listening on" "$out" || fail "the test service did not start"
url=$(sed -n 's/^listening on \(http[^[:space:]]*\).*/\1/p' "$out" | tr -d '\r')
token=$(curl -sS --max-time 10 -X POST "$url/v1/enrollment_tokens" |
  sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || fail "no enrollment token issued"

"$wine" "$setup" /S "/TOKEN=$token" "/SERVER=$url" || fail "the installer exited $?"
[ -f "$installed/qbagent.exe" ] || fail "no qbagent.exe in $installed"
[ -f "$installed/qbagent-service.exe" ] || fail "no qbagent-service.exe in $installed"
[ -f "$data/agent.json" ] || fail "/TOKEN did not enroll"
wait_for 60 running ||
  fail "the service is not running: $("$wine" "$probe" query QuillbridgeAgent 2>&1; "$wine" sc query QuillbridgeAgent 2>&1)"
connected() { grep -q 'msg=connected' "$log" 2>/dev/null; }
wait_for 60 connected || fail "the service did not connect"
if grep -rqF "$token" "$WINEPREFIX/drive_c" "$WINEPREFIX"/*.reg 2>/dev/null; then
  fail "the enrollment token was written to a file: $(grep -rlF "$token" "$WINEPREFIX" | head -3)"
fi
# A raw job and a PDF job print through the installed service into the
# private CUPS queues behind Wine's spooler.
if [ -n "${QB_CUPS_RAW_QUEUE:-}" ]; then
  document=$WINEPREFIX/job.bin
  marker="machine installer job $(date +%s%N)"
  echo "$marker" >"$document"
  python3 "$source_dir/scripts/qb-service.py" -s "$url" submit -p "$QB_CUPS_RAW_QUEUE" -f raw \
    --wait 90 "$document" >/dev/null || fail "the raw job did not succeed"
  printed() { grep -lF "$marker" "$QB_CUPS_SINK"/raw/*.bin >/dev/null 2>&1; }
  wait_for 30 printed || fail "the raw job did not reach the printer"
  # A PDF job, drawn through GDI in the service's session.
  pdf=$WINEPREFIX/job.pdf
  title="machine installer pdf $(date +%s%N)"
  PYTHONPATH=$source_dir/tests/support python3 -c \
    'import sys, e2e_support; sys.stdout.buffer.write(e2e_support.pdf_document(2))' >"$pdf"
  python3 "$source_dir/scripts/qb-service.py" -s "$url" submit -p "$QB_CUPS_PS_QUEUE" -f pdf \
    -t "$title" --wait 90 "$pdf" >/dev/null || fail "the PDF job did not succeed"
  drawn() { grep -lF "$title" "$QB_CUPS_SINK"/ps/* >/dev/null 2>&1; }
  wait_for 30 drawn || fail "the PDF job did not reach the printer"
elif [ "${QB_REQUIRE_PREREQUISITES:-}" = 1 ]; then
  fail "no private CUPS session (scripts/cups-session.sh)"
fi
# Least privilege: an unrestricted service SID (1) and two privileges. Wine's
# Manager keeps neither setting (the query fails there); Windows' must.
if privileges=$("$wine" "$probe" privileges QuillbridgeAgent 2>/dev/null | tr -d '\r'); then
  [ "$privileges" = "$(printf 'sid=1\nSeChangeNotifyPrivilege\nSeCreateGlobalPrivilege')" ] ||
    fail "the service's SID type and privileges are: $privileges"
fi
reg_name=$("$wine" reg query "$uninstall_key" /v DisplayName 2>/dev/null | tr -d '\r')
echo "$reg_name" | grep -q 'Quillbridge Agent' || fail "no installed-programs entry"

# An upgrade over the running service: stopped, replaced, started again on
# the same enrollment, under the account an administrator gave the service.
[ "$("$wine" "$probe" account QuillbridgeAgent | tr -d '\r')" = LocalSystem ] ||
  fail "a new service does not run as LocalSystem"
# An account Wine knows: its own user (it logs no service on as another).
user=".\\$("$wine" cmd /c echo %USERNAME% | tr -d '\r')"
"$wine" "$probe" set-account QuillbridgeAgent "$user" 'pw' ||
  fail "could not give the service an account"
enrollment=$(cat "$data/agent.json")
old_pid=$(service_pid_now)
"$wine" "$setup" /S || fail "the upgrade exited $?"
account=$("$wine" "$probe" account QuillbridgeAgent | tr -d '\r')
[ "$account" = "$user" ] || fail "the upgrade changed the service's account to $account"
restarted() { running && [ "$(service_pid_now)" != "$old_pid" ]; }
wait_for 60 restarted || fail "the upgrade did not start the service again: $(query)"
[ "$(cat "$data/agent.json")" = "$enrollment" ] || fail "the upgrade changed the enrollment"
reconnected() { [ "$(grep -c 'msg=connected' "$log")" -ge 2 ]; }
wait_for 60 reconnected || fail "the upgraded service did not connect"

# An enrollment others may read (Wine turns the mode into an access list
# that lets Everyone in) is refused: the service stops with 2 and says why.
"$wine" sc stop QuillbridgeAgent >/dev/null 2>&1
stopped() { query | grep -q '^state=1 '; }
wait_for 60 stopped || fail "the service did not stop: $(query)"
chmod o+r "$data/agent.json"
"$wine" sc start QuillbridgeAgent >/dev/null 2>&1
refused() { stopped && query | grep -q ' service_exit=2 '; }
wait_for 60 refused || fail "the service started on an enrollment others can read: $(query)"
grep -q 'refusing the enrollment.*the access list lets in S-1-1-0' "$log" ||
  fail "the log does not say why the enrollment was refused: $(tail -3 "$log")"

"$wine" "$installed/Uninstall.exe" /S || fail "the uninstaller exited $?"
gone() { [ ! -e "$installed/qbagent-service.exe" ] && ! query | grep -q state=; }
wait_for 60 gone || fail "the uninstaller left the service or the program: $(query)"
[ ! -e "$installed/qbagent.exe" ] || fail "qbagent.exe is still there"
[ -f "$data/agent.json" ] || fail "the uninstaller removed the enrollment unasked"
echo PASS
