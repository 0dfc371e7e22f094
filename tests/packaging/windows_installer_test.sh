#!/usr/bin/env bash
# The Windows installer under Wine, as a user runs it silently: a per-user
# install (files, Start-menu shortcut, start-at-login values, an entry under
# installed programs), the installed program runs, an upgrade replaces a
# running tray and brings it back, and the uninstaller removes everything
# but the enrollment (and that too with /PURGE).
#   windows_installer_test.sh <setup.exe> <folder for a new Wine prefix>
# (with a display, e.g. under xvfb-run). The prefix is made afresh, so that
# nothing of other tests' users can hide what the installer leaves behind.
set -uo pipefail
setup=$(realpath "$1")
export WINEPREFIX=$(realpath -m "$2") WINEDEBUG=-all
fail() {
  echo "FAIL: $*"
  exit 1
}
wine=${WINE:-wine}
trap 'wineserver -k 2>/dev/null; rm -rf "$WINEPREFIX"' EXIT
. "$(dirname "$0")/fresh_wine_prefix.sh"
boot_fresh_prefix
reg_value() {  # reg_value <key> <name>: the value's data, empty when absent
  $wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | awk -v n="$2" '$1 == n { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}
# A process of this prefix whose program is qbagent.exe (Wine shows its path
# first). Other tests run qbagent.exe in prefixes of their own at the same
# time: Wine hands WINEPREFIX down to every process it starts, so a process
# whose environment names another prefix is not this test's tray.
tray_running() {
  local pid
  for pid in $(pgrep -f '^([A-Za-z]:|/)[^ ]*( [^ ]+)*[\\/]qbagent\.exe( |$)'); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && return 0
  done
  return 1
}
tray_gone() { ! tray_running; }

local_appdata=$(winpath "$($wine cmd /c echo %LOCALAPPDATA% | tr -d '\r')")
appdata=$(winpath "$($wine cmd /c echo %APPDATA% | tr -d '\r')")
programs=$(winpath "$($wine cmd /c echo %APPDATA% | tr -d '\r')\\Microsoft\\Windows\\Start Menu\\Programs")
installed="$local_appdata/Programs/Quillbridge Agent"
exe="$installed/qbagent.exe"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\QuillbridgeAgent'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
pref_key='HKCU\Software\Quillbridge\Agent'

"$wine" "$setup" /S || fail "the installer exited $?"
[ -f "$exe" ] || fail "no program at $exe"
[ -f "$installed/Uninstall.exe" ] || fail "no uninstaller"
[ -f "$programs/Quillbridge Agent.lnk" ] || fail "no Start-menu shortcut in $programs"
[ "$(reg_value "$pref_key" StartAtLogin)" = 0x1 ] || fail "StartAtLogin is not 1"
reg_value "$run_key" QuillbridgeAgent | grep -F 'qbagent.exe" tray -autostart' >/dev/null ||
  fail "no autostart entry: $(reg_value "$run_key" QuillbridgeAgent)"
[ "$(reg_value "$uninstall_key" DisplayName)" = "Quillbridge Agent" ] || fail "no installed-programs entry"
"$wine" "$exe" version | tr -d '\r' | grep '^qbagent v' >/dev/null || fail "the installed program does not run"

# An enrollment and a running tray: the upgrade stops the tray, replaces the
# program, keeps the enrollment and starts the tray again.
mkdir -p "$appdata/quillbridge"
echo '{"server_url":"http://127.0.0.1:1","device_token":"qbd_x","device_id":"d"}' >"$appdata/quillbridge/agent.json"
# The upgrade starts once the tray has logged its start, which it does before
# it makes its window: the installer must keep looking for the window to ask
# the tray to quit.
tray_log=$WINEPREFIX/tray.log
"$wine" "$exe" tray >/dev/null 2>"$tray_log" &
tray_pid=$!
tray_started() { grep -F '"starting tray"' "$tray_log" >/dev/null; }
wait_for 30 tray_started || fail "the tray did not start ($(kill -0 "$tray_pid" 2>/dev/null &&
  echo "still running" || echo "ended")): $(cat "$tray_log")"
tray_running || fail "the started tray is not found among this prefix's processes"
"$wine" "$setup" /S /NOSTARTATLOGIN || fail "the upgrade exited $?"
wait "$tray_pid" 2>/dev/null
[ "$(reg_value "$pref_key" StartAtLogin)" = 0x0 ] || fail "the upgrade did not record Start at login off"
wait_for 30 tray_running || fail "the upgrade did not start the tray again"
[ -f "$appdata/quillbridge/agent.json" ] || fail "the upgrade lost the enrollment"

# Uninstalling stops the tray and removes all but the enrollment. The
# uninstaller goes on from a copy of itself, as it does for users: the test
# waits for its work to show.
"$wine" "$installed/Uninstall.exe" /S || fail "the uninstaller exited $?"
program_gone() { [ ! -e "$exe" ] && [ -z "$(reg_value "$uninstall_key" DisplayName)" ]; }
wait_for 60 program_gone || fail "the uninstaller did not remove the program"
wait_for 30 tray_gone || fail "the tray kept running"
[ ! -f "$exe" ] || fail "the program is still there"
[ ! -f "$programs/Quillbridge Agent.lnk" ] || fail "the shortcut is still there"
[ -z "$(reg_value "$run_key" QuillbridgeAgent)" ] || fail "the autostart entry is still there"
[ -z "$(reg_value "$pref_key" StartAtLogin)" ] || fail "StartAtLogin is still there"
[ -z "$(reg_value "$uninstall_key" DisplayName)" ] || fail "the installed-programs entry is still there"
[ -f "$appdata/quillbridge/agent.json" ] || fail "the uninstaller removed the enrollment unasked"

"$wine" "$setup" /S || fail "the second install exited $?"
"$wine" "$installed/Uninstall.exe" /S /PURGE || fail "the purging uninstaller exited $?"
enrollment_gone() { [ ! -e "$appdata/quillbridge" ]; }
wait_for 60 enrollment_gone || fail "/PURGE left the enrollment"
echo PASS
