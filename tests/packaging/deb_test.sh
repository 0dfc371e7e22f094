#!/usr/bin/env bash
# The Debian package on this machine, as root: it installs (the program runs,
# the service's user and state folder exist, systemd accepts the unit), it
# removes keeping the enrollment, and it purges leaving nothing.
#   deb_test.sh <qbagent executable>
# Exits 77 (skipped) when not root or when a qbagent package is installed
# already: a real installation is never touched.
set -uo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
fail() {
  echo "FAIL: $*"
  exit 1
}
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root"; exit 77; }
if dpkg-query -W -f='${Status}' qbagent 2>/dev/null | grep "installed" >/dev/null; then
  echo "SKIP: a qbagent package is installed on this machine"
  exit 77
fi
work=$(mktemp -d)
trap 'dpkg -P qbagent >/dev/null 2>&1; rm -rf "$work"' EXIT

deb=$("$here/../../scripts/package-deb.sh" "$exe" "$work") || fail "package-deb.sh failed"
dpkg-deb -I "$deb" | grep '^ Depends: .*libcurl' >/dev/null || fail "no library dependencies: $(dpkg-deb -I "$deb")"
dpkg -i "$deb" >"$work/install.log" 2>&1 || fail "dpkg -i: $(cat "$work/install.log")"
grep -qi "warning" "$work/install.log" && fail "dpkg -i warned: $(cat "$work/install.log")"
/usr/bin/qbagent version | grep '^qbagent v' >/dev/null || fail "the installed program does not run"
id qbagent >/dev/null 2>&1 || fail "no qbagent user"
[ "$(stat -c '%U %a' /var/lib/qbagent)" = "qbagent 700" ] || fail "state folder: $(stat -c '%U %a' /var/lib/qbagent)"
runuser -u qbagent -- touch /var/lib/qbagent/agent.json || fail "the service's user cannot write its state"
systemd-analyze verify /lib/systemd/system/qbagent.service || fail "systemd-analyze rejects the unit"

dpkg -r qbagent >/dev/null || fail "dpkg -r failed"
[ ! -e /usr/bin/qbagent ] || fail "the program is still there after dpkg -r"
[ ! -e /lib/systemd/system/qbagent.service ] || fail "the unit is still there after dpkg -r"
[ -e /var/lib/qbagent/agent.json ] || fail "dpkg -r removed the enrollment"
dpkg -P qbagent >/dev/null || fail "dpkg -P failed"
[ ! -e /var/lib/qbagent ] || fail "dpkg -P left /var/lib/qbagent"
! id qbagent >/dev/null 2>&1 || fail "dpkg -P left the qbagent user"
echo PASS
