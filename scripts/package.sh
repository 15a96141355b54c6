#!/usr/bin/env bash
# Builds the Debian packages into out/ (prefix /usr, no tests), with Debian's
# build flags and every hardening feature; a warning fails the build. Extra
# arguments go to cmake, e.g. -DTOV_SYSTEM_HOST_LIBS=ON -DTOV_SYSTEM_USB_VHCI=ON
# to build against the host's own libraries. TOV_PKG_BUILD and TOV_PKG_OUT name
# the build and output folders (build-pkg and out by default).
# Prints the paths of the packages made, one a line.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TOV_PKG_BUILD:-build-pkg}
out=${TOV_PKG_OUT:-out}

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# Given to cmake on every run (its cache would keep a first run's flags); CMake
# takes no CPPFLAGS, so they go with the compiler flags (_FORTIFY_SOURCE).
cppflags=$(dpkg-buildflags --get CPPFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
      -DBUILD_TESTING=OFF -DTOV_WERROR=ON \
      -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" \
      -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
      -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
      "$@" >/dev/null
ninja -C "$build" -j2 >&2
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/*.deb "$out"/*.ddeb
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
# CPack (3.25) lists the debug files in a -dbgsym package's md5sums by the path
# they had while it was built: list them again from the package's own root. Its
# documentation is its package's, through a link, as debhelper makes it.
for ddeb in "$out"/*.ddeb; do
  [ -e "$ddeb" ] || continue
  root=$(mktemp -d)
  dpkg-deb -R "$ddeb" "$root"
  name=$(dpkg-deb -f "$ddeb" Package)
  mkdir -p "$root/usr/share/doc"
  ln -s "${name%-dbgsym}" "$root/usr/share/doc/$name"
  (cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -b "$root" "$ddeb" >/dev/null
  rm -rf "$root"
done
ls "$out"/*.deb
