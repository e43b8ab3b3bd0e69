#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# monitor_bench.sh BUILD_DIR SOURCE_DIR [RUNS]
#
# The OCF agent's monitor of an online broker against Pacemaker's Dummy
# agent's monitor, both run the way pacemaker-execd runs them (a recurring
# monitor: OCF_RESKEY_CRM_meta_interval set, a clean environment), timed in
# the same hyperfine run as whole processes. Runs inside
# tests/e2e/in_namespace.sh (the stand-in broker at /usr/bin) and re-executes
# itself in private PID and network namespaces, so the node daemon and the
# broker it starts end with it.
#
# Writes the hyperfine export to $OVMQ_BENCH_JSON when set. Exit status 0
# when both were measured, 1 when something failed, 2 when it cannot run here.
set -u

if [[ ${OVMQ_MONITOR_BENCH_INNER-} != 1 ]]; then
  if [[ $(id -u) != 0 || ${OVMQ_IN_NAMESPACE-} != 1 ]]; then
    echo "monitor_bench: needs root inside tests/e2e/in_namespace.sh" >&2
    exit 2
  fi
  dummy=/usr/lib/ocf/resource.d/heartbeat/Dummy
  for p in hyperfine "$dummy"; do
    command -v "$p" >/dev/null || { echo "monitor_bench: $p is not installed" >&2; exit 2; }
  done
  OVMQ_MONITOR_BENCH_INNER=1 exec unshare --pid --fork --mount-proc --net -- bash "$0" "$@"
fi
ip link set lo up || exit 2

build=$(cd "$1" && pwd -P)
src=$(cd "$2" && pwd -P)
runs=${3:-100}
agent=$build/cluster/ocf/ovmq
dummy=/usr/lib/ocf/resource.d/heartbeat/Dummy
tmp=$(mktemp -d /tmp/ovmq-monitor-bench.XXXXXX)
cleanup() {
  kill -KILL -1 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

port=7676
confdir=$tmp/var/instances/b1
mkdir -p "$confdir/props"
printf 'listen.host=127.0.0.1\nlisten.port=%s\nadmin.user=admin\nadmin.password=s3cret\n' "$port" \
  >"$confdir/props/config.properties"
printf 'Password s3cret\n' >"$confdir/tqovmqconfig"
chmod 0400 "$confdir/props/config.properties"
chmod 0600 "$confdir/tqovmqconfig"

# What pacemaker-execd passes to a recurring monitor, plus each agent's
# parameters. The probe interval is long: the bench times the monitor, not
# the fault monitor beside it.
common=(PATH=/usr/sbin:/usr/bin:/sbin:/bin OCF_ROOT=/usr/lib/ocf OCF_RA_VERSION_MAJOR=1
  OCF_RA_VERSION_MINOR=1 OCF_RESKEY_CRM_meta_interval=10000 OCF_RESKEY_CRM_meta_timeout=30000)
ovmq_env=("${common[@]}" OCF_RESOURCE_INSTANCE=mq
  OCF_RESKEY_root="$tmp/root" OCF_RESKEY_tqcluster="$build/cluster/cli/tqcluster"
  OCF_RESKEY_type_file="$src/cluster/types/ORVT.ovmq" OCF_RESKEY_method_dir="$build/methods"
  OCF_RESKEY_confdir_list="$confdir" OCF_RESKEY_broker_name=b1
  OCF_RESKEY_network_resources_used=127.0.0.1 OCF_RESKEY_port_list="$port/tcp"
  OCF_RESKEY_thorough_probe_interval=600 OCF_RESKEY_start_timeout=20 OCF_RESKEY_stop_timeout=20)
dummy_env=("${common[@]}" OCF_RESOURCE_INSTANCE=dummy OCF_RESKEY_state="$tmp/dummy.state")

env -i "${ovmq_env[@]}" "$agent" start >"$tmp/start.out" 2>&1 ||
  { echo "monitor_bench: the agent's start failed:" >&2; cat "$tmp/start.out" >&2; exit 1; }
env -i "${dummy_env[@]}" "$dummy" start >"$tmp/dummy.out" 2>&1 ||
  { echo "monitor_bench: Dummy's start failed:" >&2; cat "$tmp/dummy.out" >&2; exit 1; }
env -i "${ovmq_env[@]}" "$agent" monitor >/dev/null 2>&1 || { echo "monitor_bench: monitor of the online broker failed" >&2; exit 1; }
env -i "${dummy_env[@]}" "$dummy" monitor >/dev/null 2>&1 || { echo "monitor_bench: Dummy's monitor failed" >&2; exit 1; }

# hyperfine -N splits each command string into words as a shell would,
# without running one.
quote() { local out; printf -v out '%q ' "$@"; printf '%s' "${out% }"; }
json=${OVMQ_BENCH_JSON:-$tmp/monitor.hyperfine.json}
hyperfine -N --warmup 5 --runs "$runs" --export-json "$json" \
  -n monitor.ovmq "$(quote env -i "${ovmq_env[@]}" "$agent" monitor)" \
  -n monitor.dummy "$(quote env -i "${dummy_env[@]}" "$dummy" monitor)"
