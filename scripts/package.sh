#!/usr/bin/env bash
# Builds what users install into build/dist/:
#   qbagent_<version>_<arch>.deb   the Linux program and its systemd service,
#                                  from a release build in build/release
#   qbagent-<version>-setup.exe    the Windows installer (per user, no
#                                  administrator), from a release cross build
#                                  in build/windows-release
# Run scripts/setup.sh first on a fresh machine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/qbagent-ccache}
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target qbagent
exe=build/release/src/cmd/qbagent/qbagent
version=$("$exe" version | sed -n 's/^qbagent v\{0,1\}\([0-9][^ ]*\).*/\1/p')
[ -n "$version" ] || { echo "package.sh: cannot read the program's version" >&2; exit 1; }
arch=$(dpkg --print-architecture)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
pkg=$stage/pkg
install -D -m 0755 "$exe" "$pkg/usr/bin/qbagent"
strip --strip-unneeded "$pkg/usr/bin/qbagent"
install -D -m 0644 packaging/debian/qbagent.service "$pkg/lib/systemd/system/qbagent.service"
install -D -m 0644 README.md "$pkg/usr/share/doc/qbagent/README.md"
{
  echo "qbagent: Copyright Quillbridge."
  echo
  echo "PDFium (compiled into qbagent):"
  cat third_party/pdfium/LICENSE
  echo
  cat third_party/pdfium/NOTICES
} >"$pkg/usr/share/doc/qbagent/copyright"
install -d -m 0755 "$pkg/DEBIAN"
install -m 0755 packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm "$pkg/DEBIAN/"

# The shared libraries the program links, as Debian packages name them.
mkdir -p "$stage/src/debian"
printf 'Source: qbagent\n\nPackage: qbagent\nArchitecture: any\n' >"$stage/src/debian/control"
depends=$(cd "$stage/src" && dpkg-shlibdeps -O "$pkg/usr/bin/qbagent" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "package.sh: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
size=$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@DEPENDS@/$depends/" \
  -e "s/@SIZE@/$size/" packaging/debian/control.in >"$pkg/DEBIAN/control"

mkdir -p build/dist
out=build/dist/qbagent_${version}_${arch}.deb
dpkg-deb --root-owner-group --build "$pkg" "$out" >/dev/null
echo "$out"

cmake -S . -B build/windows-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_BUILD_TESTS=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" >/dev/null
cmake --build build/windows-release -j "$(nproc)" --target qbagent
setup=build/dist/qbagent-${version}-setup.exe
makensis -V2 -DVERSION="$version" -DEXE="$root/build/windows-release/src/cmd/qbagent/qbagent.exe" \
  -DOUTFILE="$root/$setup" packaging/windows/qbagent.nsi
echo "$setup"
