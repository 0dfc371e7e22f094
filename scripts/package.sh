#!/usr/bin/env bash
# Builds what users install into build/dist/:
#   qbagent_<version>_<arch>.deb   the Linux program and its systemd service,
#                                  from a release build in build/release
#   qbagent-<version>-setup.exe    the Windows installer (per user, no
#                                  administrator), from a release cross build
#                                  in build/windows-release
#   qbagent-<version>-machine-setup.exe
#                                  the machine-wide Windows installer
#                                  (administrator): both programs and the
#                                  QuillbridgeAgent service
#   qbagent-<version>-x64.msi      the same as a Windows Installer package
#                                  (wixl), for Intune, Group Policy and
#                                  Configuration Manager
# Run scripts/setup.sh first on a fresh machine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/qbagent-ccache}
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true

# Warnings stay warnings here: what users install must not fail to build on a
# compiler's false alarm (GCC 12 sees overlapping copies in std::string at -O3
# that cannot happen). The test builds keep -Werror.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_BUILD_TESTS=OFF \
  -DQB_WERROR=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target qbagent
exe=build/release/src/cmd/qbagent/qbagent
version=$("$exe" version | sed -n 's/^qbagent v\{0,1\}\([0-9][^ ]*\).*/\1/p')
[ -n "$version" ] || { echo "package.sh: cannot read the program's version" >&2; exit 1; }
./scripts/package-deb.sh "$exe" build/dist

cmake -S . -B build/windows-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_BUILD_TESTS=OFF \
  -DQB_WERROR=OFF -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" >/dev/null
cmake --build build/windows-release -j "$(nproc)" --target qbagent qbagent-service \
  qbagent-msi
setup=build/dist/qbagent-${version}-setup.exe
makensis -V2 -DVERSION="$version" -DEXE="$root/build/windows-release/src/cmd/qbagent/qbagent.exe" \
  -DOUTFILE="$root/$setup" packaging/windows/qbagent.nsi
machine_setup=build/dist/qbagent-${version}-machine-setup.exe
makensis -V2 -DVERSION="$version" -DEXE="$root/build/windows-release/src/cmd/qbagent/qbagent.exe" \
  -DSERVICE_EXE="$root/build/windows-release/src/cmd/qbagent_service/qbagent-service.exe" \
  -DOUTFILE="$root/$machine_setup" packaging/windows/qbagent-machine.nsi
msi=build/dist/qbagent-${version}-x64.msi
./scripts/make-msi.sh "$version" build/windows-release/src/cmd/qbagent/qbagent.exe \
  build/windows-release/src/cmd/qbagent_service/qbagent-service.exe \
  build/windows-release/src/cmd/qbagent_msi/qbagent-msi.dll "$msi"
echo "$setup"
echo "$machine_setup"
echo "$msi"
