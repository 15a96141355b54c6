#!/usr/bin/env bash
# Builds the Debian package into out/ (prefix /usr, no tests).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-pkg -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
      -DBUILD_TESTING=OFF >/dev/null
ninja -C build-pkg
mkdir -p out
(cd build-pkg && cpack -G DEB -B "$PWD/../out" >/dev/null)
rm -rf out/_CPack_Packages
ls out/*.deb
