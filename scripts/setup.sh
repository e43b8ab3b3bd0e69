#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the Debian packages the build, the tests and the demo need.
set -euo pipefail

packages=(
  build-essential cmake ninja-build clang libclang-rt-14-dev
  googletest libbenchmark-dev libsqlite3-dev libcli11-dev nlohmann-json3-dev
  gettext s6 resource-agents shellcheck util-linux iproute2 procps hyperfine jq
  prometheus prometheus-node-exporter
  pacemaker pacemaker-cli-utils corosync libxml2-utils crmsh pcs
  debhelper dpkg-dev fakeroot lintian systemd logrotate
  rsyslog scdoc man-db groff-base bash-completion
  python3 gnuplot-nox socat netcat-openbsd linux-perf strace
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: run as root to install: ${missing[*]}" >&2
    exit 1
  fi
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
