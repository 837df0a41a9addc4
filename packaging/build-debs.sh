#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the Debian packages liborlevant1, liborlevant-dev and orlevant: the
# dist preset configured for /usr with Debian's build flags (hardening on),
# built, then packaged by CPack.
#
# Usage: packaging/build-debs.sh [CMAKE_OPTION...]
#   e.g. packaging/build-debs.sh -DORLEVANT_PACKAGE_MAINTAINER="Jane Doe <jane@example.org>"
# Environment: BUILD_DIR (default build/deb in the source tree), JOBS (default:
# the number of processors). The packages end up in BUILD_DIR.
# Needs: cmake, ninja-build, g++, libcli11-dev, dpkg-dev, file.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${BUILD_DIR:-$source_dir/build/deb}"
jobs="${JOBS:-$(nproc)}"
cd "$source_dir"

for tool in cmake dpkg-buildflags dpkg-shlibdeps file; do
  if ! command -v "$tool" >/dev/null; then
    echo "build-debs.sh: $tool is missing; install cmake, ninja-build, g++, libcli11-dev, dpkg-dev and file" >&2
    exit 1
  fi
done

# Debian's compiler and linker flags, as a Debian package build would use
# them. The Release build type brings its own optimisation, and the packages
# are stripped, so -g and -O2 go.
flags() {
  DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP="-g -O2" dpkg-buildflags --get "$1"
}
cxxflags="$(flags CPPFLAGS) $(flags CXXFLAGS)"
ldflags="$(flags LDFLAGS)"

# Packages from an earlier run would be mistaken for this run's.
rm -f "$build_dir"/*.deb
cmake --preset dist -B "$build_dir" -DCMAKE_INSTALL_PREFIX=/usr \
  "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags" \
  "$@"
cmake --build "$build_dir" -j "$jobs"
(cd "$build_dir" && cpack -G DEB)
ls -1 "$build_dir"/*.deb
