#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# ovmq_monitor_check against a shell resource agent's validate of the same
# configuration, each timed as a whole process (fork, exec, exit). Runs inside
# the private mount namespace of tests/e2e/in_namespace.sh, where
# /usr/bin/orvbrokerd and /usr/bin/orvcmd exist:
#
#   in_namespace.sh BUILD/testbroker -- sh validate_bench.sh BUILD TYPES_DIR [RUNS]
#
# Target: ovmq_monitor_check takes at most 0.2 times the shell's time.
# hyperfine is used when installed, otherwise RUNS runs of each are timed here.
set -eu

[ $# -ge 2 ] || { echo "usage: $0 BUILD_DIR TYPES_DIR [RUNS]" >&2; exit 64; }
build=$1
types=$2
runs=${3:-200}
here=$(cd "$(dirname "$0")" && pwd -P)
tq=$build/cluster/cli/tqcluster
check=$build/methods/ovmq_monitor_check
shell_agent=$here/shell_validate.sh

[ "${OVMQ_IN_NAMESPACE-}" = 1 ] || { echo "$0: run me through in_namespace.sh" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ovmq-validate-bench.XXXXXX")
daemon=
trap '[ -z "$daemon" ] || kill "$daemon"; rm -rf "$work"' EXIT

# A valid configuration with smooth shutdown, so that every check runs: the
# instance directory is the configuration directory.
export TQCLUSTER_ROOT="$work/root"
home=$work/var/mq
confdir=$home/instances/b1
mkdir -p "$confdir/props"
printf 'listen.port=7676\nadmin.user=admin\nadmin.password=secret\n' >"$confdir/props/config.properties"
chmod 0400 "$confdir/props/config.properties"
printf 'Password secret\n' >"$confdir/tqovmqconfig"
chmod 0600 "$confdir/tqovmqconfig"
"$tq" init >/dev/null
# Methods run while the node daemon runs, as they do in production; it holds
# the registry open, which spares each method rebuilding the log's index. It
# also runs the validation of the resource's creation.
"$build/cluster/daemon/tqclusterd" --root "$TQCLUSTER_ROOT" 2>/dev/null &
daemon=$!
i=0
while [ ! -S "$TQCLUSTER_ROOT/run/tqclusterd.sock" ] && [ $i -lt 100 ]; do
  sleep 0.05
  i=$((i + 1))
done
"$tq" type add "$types/ORVT.ovmq" --method-dir "$build/methods" >/dev/null
"$tq" resource create mq1 -g mq-rg -t ORVT.ovmq \
  -p Network_resources_used=127.0.0.1 -p Port_list=7676/tcp \
  -p Confdir_list="$confdir" -p Broker_Name=b1 -p Broker_User=admin \
  -p Smooth_shutdown=TRUE >/dev/null

export OCF_RESKEY_Confdir_list="$confdir" OCF_RESKEY_Broker_Name=b1 \
  OCF_RESKEY_Broker_User=admin OCF_RESKEY_Smooth_shutdown=true \
  OCF_RESKEY_Port_list=7676/tcp OCF_RESKEY_Network_resources_used=127.0.0.1

native="$check -R mq1 -G mq-rg -T ORVT.ovmq"
shell="/bin/sh $shell_agent validate-all"

# Both must accept the configuration before their times mean anything.
$native || { echo "ovmq_monitor_check refused the configuration ($?)" >&2; exit 1; }
$shell || { echo "the shell agent refused the configuration ($?)" >&2; exit 1; }

# Where the time goes, for the report.
if [ -n "${OVMQ_BENCH_PROFILE-}" ] && command -v strace >/dev/null 2>&1; then
  # shellcheck disable=SC2086 # a command line, split as above
  strace -c -f -o "$OVMQ_BENCH_PROFILE/profile-validate.txt" $native || true
fi

if command -v hyperfine >/dev/null 2>&1; then
  hyperfine -N --warmup 20 --runs "$runs" --export-json "$work/times.json" \
    -n ovmq_monitor_check "$native" -n shell_validate "$shell"
  # scripts/bench.sh keeps every run's time.
  [ -z "${OVMQ_BENCH_JSON-}" ] || cp "$work/times.json" "$OVMQ_BENCH_JSON"
  native_s=$(jq '.results[0].mean' "$work/times.json")
  shell_s=$(jq '.results[1].mean' "$work/times.json")
else
  # Mean wall time of RUNS runs, in seconds.
  mean_of() {
    start=$(date +%s%N)
    i=0
    while [ "$i" -lt "$runs" ]; do
      $1 >/dev/null
      i=$((i + 1))
    done
    end=$(date +%s%N)
    awk -v ns="$((end - start))" -v n="$runs" 'BEGIN { printf "%.9f", ns / n / 1e9 }'
  }
  native_s=$(mean_of "$native")
  shell_s=$(mean_of "$shell")
fi

awk -v a="$native_s" -v b="$shell_s" 'BEGIN {
  ratio = a / b
  printf "ovmq_monitor_check %.3f ms, shell validate %.3f ms: ratio %.3f (target <= 0.2) %s\n",
         a * 1000, b * 1000, ratio, ratio <= 0.2 ? "met" : "MISSED"
  exit ratio <= 0.2 ? 0 : 1
}'
