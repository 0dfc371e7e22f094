#!/usr/bin/env bash
# The Debian package on this machine, as root: lintian finds nothing to warn
# about; it installs (the program runs, the service's user and state folder
# exist, the unit is enabled and systemd accepts it, the menu entry, icons,
# manual page, changelog and notices are where Debian looks for them); it
# removes keeping the enrollment, and it purges leaving nothing.
#   deb_test.sh <qbagent executable>
# Exits 77 (skipped) when not root, when a tool it needs is missing, or when a
# qbagent package is on this machine already (installed, or removed with its
# enrollment kept): a real installation is never touched. With
# QB_REQUIRE_PREREQUISITES=1 (as the test command sets it) each of these
# fails instead.
set -uo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
fail() {
  echo "FAIL: $*"
  exit 1
}
cannot() {
  [ "${QB_REQUIRE_PREREQUISITES:-0}" = 1 ] && fail "$*"
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || cannot "needs root"
for tool in lintian:lintian desktop-file-validate:desktop-file-utils man:man-db file:file; do
  command -v "${tool%%:*}" >/dev/null || cannot "${tool%%:*} is not installed (${tool#*:})"
done
# After a purge dpkg keeps "unknown ok not-installed": that is no package.
case $(dpkg-query -W -f='${Status}' qbagent 2>/dev/null) in
  "install ok installed") cannot "a qbagent package is installed on this machine" ;;
  *" config-files") cannot "a removed qbagent package left its enrollment on this machine" ;;
esac
work=$(mktemp -d)
trap 'dpkg -P qbagent >/dev/null 2>&1; rm -rf "$work"' EXIT

deb=$(QB_DEB_COMPRESSION=gzip "$here/../../scripts/package-deb.sh" "$exe" "$work") ||
  fail "package-deb.sh failed"
dpkg-deb -I "$deb" | grep '^ Depends: .*libcurl' >/dev/null || fail "no library dependencies: $(dpkg-deb -I "$deb")"

# Debian's own checks. No warning is accepted: each one lintian 2.116 gave was
# fixed. One that has to stay goes into packaging/debian/lintian-overrides
# with the reason, and is installed with the package.
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
  fail "lintian: $(grep -v '^N: running with root privileges' "$work/lintian.log")"

dpkg -i "$deb" >"$work/install.log" 2>&1 || fail "dpkg -i: $(cat "$work/install.log")"
grep -qi "warning" "$work/install.log" && fail "dpkg -i warned: $(cat "$work/install.log")"
/usr/bin/qbagent version | grep '^qbagent v' >/dev/null || fail "the installed program does not run"
id qbagent >/dev/null 2>&1 || fail "no qbagent user"
[ "$(stat -c '%U %a' /var/lib/qbagent)" = "qbagent 700" ] || fail "state folder: $(stat -c '%U %a' /var/lib/qbagent)"
runuser -u qbagent -- touch /var/lib/qbagent/agent.json || fail "the service's user cannot write its state"
systemd-analyze verify /lib/systemd/system/qbagent.service || fail "systemd-analyze rejects the unit"
exposure=$(systemd-analyze security --offline=true /lib/systemd/system/qbagent.service 2>/dev/null |
  sed -n 's/.*Overall exposure level for qbagent.service: \([0-9.]*\).*/\1/p')
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }' ||
  fail "the unit's exposure level is '$exposure', above 2.0"
curl_min=$(dpkg-query -W -f '${Depends}' qbagent | grep -oE 'libcurl[^,]* \(>= [^)]*\)' |
  sed 's/.*(>= \(.*\))/\1/')
[ -n "$curl_min" ] && dpkg --compare-versions "$curl_min" ge 7.85.0 ||
  fail "the package does not ask for a libcurl that can restrict protocols (>= '$curl_min')"
wants=/etc/systemd/system/multi-user.target.wants/qbagent.service
[ "$(readlink "$wants")" = /lib/systemd/system/qbagent.service ] || fail "the unit is not enabled"

# The desktop's way in: the menu entry and its icon in the hicolor theme.
entry=/usr/share/applications/qbagent.desktop
desktop-file-validate "$entry" >"$work/validate.log" 2>&1 || fail "desktop-file-validate: $(cat "$work/validate.log")"
[ ! -s "$work/validate.log" ] || fail "desktop-file-validate remarks: $(cat "$work/validate.log")"
grep -qx 'Exec=qbagent tray' "$entry" || fail "the menu entry does not start the tray: $(cat "$entry")"
grep -qx 'Icon=qbagent' "$entry" || fail "the menu entry names another icon: $(cat "$entry")"
icons=()
for side in 16 24 32 48 64 256; do
  icon=/usr/share/icons/hicolor/${side}x${side}/apps/qbagent.png
  icons+=("$icon")
  file "$icon" | grep -F "PNG image data, $side x $side, 8-bit/color RGBA" >/dev/null ||
    fail "icon: $(file "$icon")"
done

# The manual page, as man finds and formats it.
page=/usr/share/man/man1/qbagent.1.gz
[ "$(man -w qbagent 2>/dev/null)" = "$page" ] || fail "man -w qbagent: $(man -w qbagent 2>&1)"
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null |
  grep . && fail "man warns about the manual page"
for section in SYNOPSIS COMMANDS OPTIONS FILES "EXIT STATUS"; do
  zcat "$page" | grep -qx "\.SH \"\{0,1\}$section\"\{0,1\}" || fail "the manual page has no $section"
done

# The changelog and the notices of everything built into the program.
doc=/usr/share/doc/qbagent
zcat "$doc/changelog.gz" | head -1 | grep "^qbagent ($(dpkg-query -W -f='${Version}' qbagent))" >/dev/null ||
  fail "changelog: $(zcat "$doc/changelog.gz" | head -1)"
grep -F "Copyright 2014 PDFium Authors" "$doc/copyright" >/dev/null || fail "no PDFium notice"
while read -r library; do
  grep -Fx "$library" "$doc/copyright" >/dev/null || fail "no notice of $library in the copyright file"
done < <(grep -A1 '^=====' "$here/../../third_party/pdfium/NOTICES" | grep -v '^=====\|^--$' | grep .)

dpkg -r qbagent >/dev/null || fail "dpkg -r failed"
for path in /usr/bin/qbagent /lib/systemd/system/qbagent.service "$entry" "$page" "${icons[@]}"; do
  [ ! -e "$path" ] || fail "$path is still there after dpkg -r"
done
[ -e /var/lib/qbagent/agent.json ] || fail "dpkg -r removed the enrollment"
dpkg -P qbagent >/dev/null || fail "dpkg -P failed"
[ ! -e /var/lib/qbagent ] || fail "dpkg -P left /var/lib/qbagent"
! id qbagent >/dev/null 2>&1 || fail "dpkg -P left the qbagent user"
[ ! -L "$wants" ] || fail "dpkg -P left the unit enabled"
[ "$(dpkg-query -W -f='${Status}' qbagent 2>/dev/null)" != "install ok installed" ] ||
  fail "dpkg still lists qbagent as installed"
echo PASS
