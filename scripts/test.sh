#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Sets everything up and runs every test: a normal build, then a build with
# AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer; then builds
# Release with GCC and with clang, warnings as errors; then builds the Debian
# package (lintian must report no errors) and tests it installed, in an
# overlay of the root that leaves the host unchanged; last runs the
# benchmarks in their short mode on the GCC Release build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
# The end-to-end tests run real daemons and brokers against bounded waits;
# they get fewer slots so a busy machine does not starve them.
e2e_jobs=$(( jobs < 4 ? jobs : 4 ))
# Labels: unit, e2e, soak, fuzz. The soak run is long and out of the
# default run; it runs on its own, last.
run_ctest() {
  ctest --output-on-failure -LE 'e2e|soak' -j"$jobs"
  ctest --output-on-failure -L e2e -j"$e2e_jobs"
  ctest --output-on-failure -L soak
}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVMQ_WERROR=ON
ninja -C build
(cd build && run_ctest)

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DOVMQ_SANITIZE=ON -DOVMQ_FUZZ=ON -DOVMQ_WERROR=ON
ninja -C build-asan
(cd build-asan &&
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 &&
  run_ctest)

# -O3 inlines far more and so warns about other things. The programs and
# benchmarks only: the tests were built and run twice above.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVMQ_WERROR=ON -DOVMQ_TESTS=OFF
ninja -C build-release
cmake -S . -B build-release-clang -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DOVMQ_WERROR=ON -DOVMQ_TESTS=OFF
ninja -C build-release-clang

bash scripts/package.sh build-deb
bash tests/package/install_test.sh build-deb/ovmq-ha_*_"$(dpkg --print-architecture)".deb build/testbroker

# The benchmarks in their short mode, so that none of them rots, on the
# GCC Release build.
bash scripts/bench.sh --quick --build build-release
