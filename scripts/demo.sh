#!/usr/bin/env bash
# Sets everything up, builds, and runs the demo: one broker (the stand-in)
# as a cluster resource on this node, validated, started, watched by the
# fault monitor through a fault and its repair, and stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C build
mkdir -p build/locale
exec sh tests/e2e/in_namespace.sh build/testbroker build/po/locale -- \
  bash scripts/demo_cluster.sh "$PWD/build" "$PWD/cluster/types"
