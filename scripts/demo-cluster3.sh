#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Sets everything up, builds, and runs the three-node demo: a Corosync/
# Pacemaker cluster on this machine (each node in its own namespaces) runs
# the broker behind a floating address; the node that runs it is killed,
# and the failover is printed as it happens: who Pacemaker says is active,
# what a client at the floating address gets, and the time since the kill.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${1-} != --inner ]]; then
  bash scripts/setup.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  ninja -C build
  exec sh tests/e2e/in_namespace.sh build/testbroker -- bash scripts/demo-cluster3.sh --inner
fi

set +e
# shellcheck source=/dev/null
source tests/pacemaker/cluster.sh
trap cl_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say() { printf '\n== %s\n' "$*"; }
say "starting node1, node2 and node3 (floating address $CL_VIP, broker port $CL_PORT)"
cl_init build .
cl_start || { echo "the cluster did not come up"; exit 1; }
for _ in $(seq 1 40); do
  cl_on node1 crm_mon -1 | grep -Eq '[*] mq[[:space:]].*Started' && break
  sleep 0.25
done
cl_on node1 crm_mon -1 | sed -n '/Node List/,$p'
active=$(cl_locate)
say "the broker runs on $active; a client at $CL_VIP:$CL_PORT reads: $(cl_greeting)"
sleep 3

say "killing $active: its link goes down and every process of it is killed"
t0=$(cl_now_ms)
cl_kill "$active"
printf '%8s  %-22s  %s\n' elapsed "Pacemaker: mq runs on" "client at the floating address"
answered=0
end=$((t0 + 60000))
while (($(cl_now_ms) < end)); do
  where=$(cl_locate mq "$(cl_other "$active")")
  reply=$(cl_greeting)
  printf '%6d ms  %-22s  %s\n' "$(($(cl_now_ms) - t0))" "${where:-(nowhere)}" "${reply:-no answer}"
  if [[ $reply == "ORVBROKER READY" && -n $where && $where != "$active" ]]; then
    answered=$(($(cl_now_ms) - t0))
    break
  fi
  sleep 0.1
done
if ((answered)); then
  say "failover done: the broker answers from $where, $answered ms after $active was killed"
  [[ -f $CL_DIR/fence/log ]] &&
    awk -v t0="$t0" '{printf "   the survivors %s %s %d ms after the kill\n", $2, $3, $1 - t0}' "$CL_DIR/fence/log"
else
  say "the broker did not come back within 60 s"
  exit 1
fi
for _ in $(seq 1 40); do
  cl_on "$where" crm_mon -1 | grep -Eq '[*] mq[[:space:]].*Started' && break
  sleep 0.25
done
cl_on "$where" crm_mon -1 | sed -n '/Node List/,$p'
say "stopping the cluster"
