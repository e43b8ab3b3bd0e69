#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Sets everything up, builds, and runs the demo: one broker (the stand-in)
# as a cluster resource on this node, created after validation, brought
# online with its progress, recovered by the node daemon when it hangs,
# faulted when it keeps hanging, cleared, restarted by the process monitor
# when it crashes, and taken offline.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C build
mkdir -p build/locale
exec sh tests/e2e/in_namespace.sh build/testbroker build/po/locale -- \
  bash scripts/demo_cluster.sh "$PWD/build" "$PWD/cluster/types"
