#!/bin/bash
# Packs the binaries of a Release build into velmorad_<version>_<arch>.deb.
# Usage: deploy/debian/build-deb.sh BUILD_DIR OUT_DIR   (prints the package's path)
# The version is the CMake project's; the dependencies are the shared libraries
# the binaries link, as dpkg-shlibdeps finds them.
set -euo pipefail

build=$(realpath "$1")
out=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
src=$(realpath "$here/../..")
binaries=(velmorad velmora velmora-journal velmora-admin)

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

[ -f "$build/CMakeCache.txt" ] || { echo "build-deb: $build is not a CMake build" >&2; exit 1; }
# What ships is the optimised build: a sanitizer build needs its runtime, runs
# slower and aborts on findings.
if [ "$(cache_value CMAKE_BUILD_TYPE)" != Release ] || [ "$(cache_value VELMORA_SANITIZE)" = ON ]; then
  echo "build-deb: $build is not a Release build without sanitizers" >&2
  exit 1
fi
for b in "${binaries[@]}"; do
  [ -x "$build/$b" ] || { echo "build-deb: $build/$b is missing" >&2; exit 1; }
done

version=$(cache_value CMAKE_PROJECT_VERSION)
[ -n "$version" ] || { echo "build-deb: no project version in $build" >&2; exit 1; }
arch=$(dpkg --print-architecture)
# Reproducible dates: the last commit's, unless the caller fixes one.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct 2>/dev/null || date +%s)}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# dpkg-shlibdeps looks for debian/control, and for the tree in debian/<package>
# by its DEBIAN folder.
root=$work/debian/velmorad
mkdir -p "$root" && mkdir -m 0755 "$root/DEBIAN"
doc=$root/usr/share/doc/velmorad
umask 022

for b in "${binaries[@]}"; do
  install -D -m 0755 "$build/$b" "$root/usr/bin/$b"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/$b"
done
install -D -m 0644 "$src/deploy/velmorad.service" "$root/lib/systemd/system/velmorad.service"
# Secrets go in here: root only, and dpkg keeps the operator's copy on upgrade.
install -D -m 0600 "$here/velmorad.env" "$root/etc/velmora/velmorad.env"
install -D -m 0644 "$src/deploy/nginx-velmora.conf" "$doc/examples/nginx-velmora.conf"
install -m 0644 "$here/copyright" "$doc/copyright"
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$(date -R -u -d "@$epoch")/" "$here/changelog" |
  gzip -9n > "$doc/changelog.gz"
gzip -9nc "$src/README.md" > "$doc/README.md.gz"
chmod 0644 "$doc/changelog.gz" "$doc/README.md.gz"

# The 0600 of the environment file is deliberate (it holds secrets).
install -D -m 0644 "$here/lintian-overrides" "$root/usr/share/lintian/overrides/velmorad"

printf 'Source: velmorad\n\nPackage: velmorad\nArchitecture: any\n' > "$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O "${binaries[@]/#/debian/velmorad/usr/bin/}" |
  sed -n 's/^shlibs:Depends=//p')

sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@DEPENDS@/$depends/" \
  -e "s/@SIZE@/$(du -sk --apparent-size "$root" | cut -f1)/" "$here/control.in" > "$root/DEBIAN/control"
echo /etc/velmora/velmorad.env > "$root/DEBIAN/conffiles"
install -m 0755 "$here/postinst" "$here/prerm" "$here/postrm" "$root/DEBIAN/"
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
  xargs -0 md5sum) > "$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/conffiles" "$root/DEBIAN/md5sums"

# Every file's time is the same fixed one, so the same tree packs to the same bytes.
find "$root" -exec touch -h -d "@$epoch" {} +
deb=$out/velmorad_${version}_${arch}.deb
SOURCE_DATE_EPOCH=$epoch dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
