#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Safe to run again: apt skips what is already there.
set -euo pipefail

packages=(
  # native build
  build-essential cmake ninja-build ccache pkg-config git curl
  # Windows cross build and its test runner
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev wine wine64 xvfb xauth
  # libraries
  libboost1.81-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  libcups2-dev libstb-dev
  # the tray icon of Linux desktops (sd-bus) and the private session bus of its tests
  libsystemd-dev dbus-daemon
  # tests and benchmarks; the fuzz targets (clang 14 with libFuzzer)
  googletest libgtest-dev libgmock-dev libbenchmark-dev clang-14 libfuzzer-14-dev
  # print system for the Linux printing path (libcups), the demo, the end-to-end
  # test and the Wine printing tests (scripts/cups-session.sh: cupsd, lpadmin,
  # cupsenable/cupsdisable, pstops, pdftopdf and the Generic PDF PPD; its sink,
  # scripts/qb-service.py and the end-to-end test need python3)
  cups cups-client cups-bsd cups-filters
  # the end-to-end test's dead link: a private network namespace (unshare,
  # ip) whose packets nftables drops without FIN or RST
  util-linux iproute2 nftables
  # the peer table's service, written on another stack than ours
  python3-aiohttp
  # PDF tooling: translating the PDFium module (wabt, python3), reference renders
  wabt python3 poppler-utils ghostscript
  # page tests in a real browser
  chromium
  clang-format
  # what users install: the Windows installers (NSIS), the Windows Installer
  # package (wixl; msiinfo and msibuild from msitools) and the Debian package
  # (dpkg-deb, dpkg-shlibdeps from dpkg-dev; systemd-analyze checks the unit;
  # lintian checks the package as Debian does, desktop-file-validate its menu
  # and autostart entries, man its manual page, file its icons)
  nsis wixl msitools dpkg-dev systemd lintian desktop-file-utils man-db file
  # the Linux tray's autostart entry started as desktop sessions start it (gio)
  libglib2.0-bin
)
# The machine may carry its own Node.js; take Debian's only when there is none.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E "$0" "$@"
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep "install ok installed" >/dev/null || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
