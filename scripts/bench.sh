#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds in Release mode into build-bench/, runs every comparison of the
# agent and its framework against its anchor side by side, and writes the
# report: bench/REPORT.md and its plots in bench/plots/ (with --quick: few
# repetitions and small sizes, report and plots in build-bench/results/).
#
#   bash scripts/bench.sh [--quick] [--build DIR]
#
# OVMQ_BENCH_NO_FAILOVER=1 leaves out the failover on the three-node test
# cluster (one per machine) while something else uses it.
#
# --build DIR runs the programs of an existing Release build instead (the
# test script passes the one it has just made) and keeps the results there.
#
# Exits non-zero when a comparison could not run, never because a target was
# missed. Needs root (mount and network namespaces, cgroups).
# Functions that only run through step() look unreachable to shellcheck.
# shellcheck disable=SC2317
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
repo=$PWD

quick=0
quick_flag=()
given=
while (($#)); do
  case $1 in
  --quick) quick=1 quick_flag=(--quick) ;;
  --build)
    [[ -n ${2-} ]] || { echo "usage: $0 [--quick] [--build DIR]" >&2; exit 64; }
    given=$(realpath -m "$2")
    shift
    ;;
  *) echo "usage: $0 [--quick] [--build DIR]" >&2; exit 64 ;;
  esac
  shift
done

bash scripts/setup.sh || exit 1

build=${given:-$repo/build-bench}
results=$build/results
if [[ -n $given ]]; then
  grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt" 2>/dev/null ||
    { echo "$build is not a Release build" >&2; exit 64; }
  grep -qx 'OVMQ_BENCH:BOOL=ON' "$build/CMakeCache.txt" ||
    { echo "$build is built without the benchmarks" >&2; exit 64; }
else
  # Release, without the tests. Warnings stay warnings here: GCC 12 reports a
  # false -Wrestrict inside libstdc++ at -O3, and the test builds check the
  # warnings anyway.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVMQ_WERROR=OFF -DOVMQ_TESTS=OFF \
    -DCMAKE_C_FLAGS_RELEASE="-O3 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O3 -DNDEBUG" >/dev/null || exit 1
fi
jobs=$(nproc)
((jobs > 6)) && jobs=6
ninja -C "$build" -j"$jobs" >/dev/null || { ninja -C "$build" -j1 | tail -n 30; exit 1; }

rm -rf "$results"
mkdir -p "$results"
export OVMQ_BENCH_SAMPLES=$results/samples.tsv OVMQ_BENCH_PROFILE=$results
: >"$OVMQ_BENCH_SAMPLES"
: >"$results/commands.txt"
: >"$results/steps.tsv"
: >"$results/skipped.tsv"

if ((quick)); then
  reps=3 gb_reps=3 cycle_sizes=1,10,100 cycle_windows=3 cycle_ms=100 hf_runs=10 pmf_n=3 stop_n=3
  validate_runs=20 scale_sizes=1,10 scale_window=5 scale_windows=1 status_runs=5 burst_n=20
  history_runs=10 alert_rounds=1 soak_s=60 reg_sizes=10,100 reg_online=10 reg_runs=2 reg_window=3
else
  reps=10 gb_reps=10 cycle_sizes=1,10,100,1000 cycle_windows=9 cycle_ms=400 hf_runs=100 pmf_n=15 stop_n=15
  validate_runs=200 scale_sizes=1,10,100,1000 scale_window=10 scale_windows=3 status_runs=20 burst_n=100
  history_runs=50 alert_rounds=5 soak_s=600 reg_sizes=10,100,1000,10000 reg_online=1000 reg_runs=10 reg_window=60
fi
: "$reps"

{
  echo "date:    $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
  echo "commit:  $(git rev-parse --short HEAD 2>/dev/null)$(git diff --quiet 2>/dev/null || echo ' (with local changes)')"
  echo "CPU:     $(lscpu | sed -n 's/^Model name: *//p' | head -n 1)"
  echo "cores:   $(nproc) online"
  echo "memory:  $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
  echo "kernel:  $(uname -sr)"
  echo "load:    $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min, at the start)"
  echo "mode:    $( ((quick)) && echo quick || echo full)"
} >"$results/machine.txt"

failed=0
# step NAME COMMAND...: runs one comparison, its output in NAME.log.
step() {
  local name=$1 t0 rc
  shift
  # Paths inside the tree are written from its top, so the report names no
  # machine's checkout.
  local line="$*"
  printf '%s\n' "${line//"$repo"/.}" >>"$results/commands.txt"
  echo "bench: $name" >&2
  t0=$(date +%s)
  "$@" </dev/null >"$results/$name.log" 2>&1
  rc=$?
  printf '%s\t%s\t%s\n' "$name" "$rc" "$(($(date +%s) - t0))" >>"$results/steps.tsv"
  if [ "$rc" -ne 0 ]; then
    echo "bench: $name exited $rc; its output:" >&2
    tail -n 20 "$results/$name.log" >&2
    failed=1
  fi
  return 0
}
skip() { printf '%s\t%s\n' "$1" "$2" >>"$results/skipped.tsv"; }

ns=(sh "$repo/tests/e2e/in_namespace.sh" "$build/testbroker" --)

step ds_format "$build/bench/ds_format_bench" --benchmark_repetitions="$gb_reps" \
  --benchmark_out="$results/ds_format.gbench.json" --benchmark_out_format=json
# Where the formatting time goes: the symbols perf samples most.
perf_profile() {
  local size=$1 data=$results/perf-$1.data
  perf record -q -o "$data" "$build/bench/ds_format_bench" --benchmark_filter="BM_ds_format_$size" \
    --benchmark_min_time=0.3 >/dev/null || return 1
  {
    echo "# perf"
    perf report -i "$data" --stdio --sort symbol 2>/dev/null |
      awk '/^ *[0-9.]+%/ { printf "%s %s\n", $3, $1 }' | head -n 5
  } >"$results/profile-ds_format_$size.txt"
  rm -f "$data"
}
if command -v perf >/dev/null 2>&1; then
  for size in short long; do
    perf_profile "$size" 2>/dev/null || rm -f "$results/profile-ds_format_$size.txt"
  done
fi
step probe "$build/bench/probe_bench" \
  --benchmark_out="$results/probe.gbench.json" --benchmark_out_format=json
step cycle "$build/bench/cycle_bench" --sizes "$cycle_sizes" --windows "$cycle_windows" \
  --window-ms "$cycle_ms" --strace "$results/profile-cycle.txt"

# Shell agents' monitors of one greeting server, whole processes.
shell_monitors() {
  local port="" rc i greeter
  "$build/bench/cycle_bench" --serve >"$results/greeter.port" &
  greeter=$!
  for ((i = 0; i < 100 && ${#port} == 0; i++)); do
    sleep 0.05
    read -r port <"$results/greeter.port"
  done
  [ -n "$port" ] || { kill "$greeter"; return 1; }
  hyperfine -N --warmup 5 --runs "$hf_runs" --export-json "$results/shell.hyperfine.json" \
    -n shell.bash "bash -c 'exec 3<>/dev/tcp/127.0.0.1/$port && read -r -t 5 line <&3'" \
    -n shell.nc "nc -d -w 5 127.0.0.1 $port" \
    -n shell.socat "socat -T 5 -u TCP:127.0.0.1:$port -"
  rc=$?
  kill "$greeter"
  wait "$greeter"
  return "$rc"
}
step shell shell_monitors

step pmf "$build/bench/pmf_bench" "$pmf_n"
step startstop "${ns[@]}" "$build/bench/stop_bench" "$stop_n"

# validate_bench.sh exits 1 for a missed target: only its lack of figures
# means it could not run.
validate() {
  OVMQ_BENCH_JSON=$results/validate.hyperfine.json \
    "${ns[@]}" sh "$repo/bench/validate_bench.sh" "$build" "$repo/cluster/types" "$validate_runs"
  [ -s "$results/validate.hyperfine.json" ]
}
step validate validate

# `tqcluster history` of a full history against `cat` of its file.
step history "$build/bench/history_bench" "$history_runs"
# A silent broker's recovery with a slow alert program and without, rounds
# alternating under one daemon.
step alerts "${ns[@]}" "$build/bench/recovery_bench" "$alert_rounds" --alerts

# Recovery after a hang joins the cgroup run where the daemon recovers
# resources: it has `resource clear`, and the fault monitor's reports reach
# it (the FmReport message).
recovery_rounds=0
if ! "$build/cluster/cli/tqcluster" resource --help 2>/dev/null | grep -qw clear; then
  skip "recovery after a hang" "this branch's tqclusterd does not recover resources (no \`tqcluster resource clear\`)"
elif ! grep -q FmReport "$repo/cluster/proto/proto.h"; then
  skip "recovery after a hang" "the fault monitor's reports do not reach tqclusterd on this branch (no FmReport message), so nothing triggers a recovery"
else
  recovery_rounds=$( ((quick)) && echo 1 || echo 5)
fi
for mode in cgroup session; do
  extra=()
  [ "$mode" = cgroup ] && extra=("$burst_n" "$recovery_rounds")
  step "scale-$mode" "${ns[@]}" unshare --net -- bash "$repo/bench/scale_bench.sh" "$build" "$repo/cluster/types" \
    "$results" "$mode" "$scale_sizes" "$scale_window" "$scale_windows" "$status_runs" "${extra[@]}"
done

# One operation's cost as registered resources grow, each against its
# floor in the same run.
step registered "${ns[@]}" unshare --net -- bash "$repo/bench/registered_bench.sh" "$build" "$repo/cluster/types" \
  "$reg_sizes" "$reg_online" "$reg_runs" "$reg_window"

# The daemon under load it does not choose: onlines in a burst against
# their methods' own times, a stopped client during a method that writes
# 185 MB, and a soak at 100 resources with brokers killed at random.
daemon_bench=(bash "$repo/bench/daemon_bench.sh" "$build" "$repo/cluster/types")
step burst-methods "${ns[@]}" unshare --net -- "${daemon_bench[@]}" burst "$burst_n" 100
step stall "${ns[@]}" unshare --net -- "${daemon_bench[@]}" stall 185
step soak "${ns[@]}" unshare --net -- "${daemon_bench[@]}" soak 100 "$soak_s"

# Node failover under Pacemaker: the three-node test cluster's benchmark,
# where it exists; its rounds become samples.
failover() {
  "${ns[@]}" bash "$repo/bench/failover_bench.sh" "$build" "$repo" "$failover_rounds" || return 1
}
if [ ! -f "$repo/bench/failover_bench.sh" ]; then
  skip "node failover under Pacemaker" "no failover benchmark on this branch (bench/failover_bench.sh)"
elif [ -n "${OVMQ_BENCH_NO_FAILOVER-}" ]; then
  # The three-node test cluster is one per machine: another run using it
  # (its tests) leaves this one out.
  skip "node failover under Pacemaker" "left out of this run (OVMQ_BENCH_NO_FAILOVER): the machine's test cluster was in use"
elif ! command -v crm_resource >/dev/null 2>&1; then
  skip "node failover under Pacemaker" "Pacemaker is not installed"
else
  failover_rounds=$( ((quick)) && echo 1 || echo 3)
  step failover failover
  awk '$1 ~ /^[0-9]+$/ && $2 > 0 && $3 > 0 && $4 > 0 {
         printf "failover.broker_ms\t%s\nfailover.start_ms\t%s\nfailover.dummy_ms\t%s\n", $2, $3, $4 }' \
    "$results/failover.log" >>"$OVMQ_BENCH_SAMPLES"
fi

# The OCF agent's monitor of an online broker beside Pacemaker's Dummy
# monitor, in one hyperfine run.
monitor() {
  OVMQ_BENCH_JSON=$results/monitor.hyperfine.json \
    "${ns[@]}" bash "$repo/bench/monitor_bench.sh" "$build" "$repo" "$hf_runs"
}
if [ ! -x /usr/lib/ocf/resource.d/heartbeat/Dummy ]; then
  skip "OCF monitor of an online broker" "Pacemaker's Dummy agent is not installed"
else
  step monitor monitor
fi

if ((quick)); then
  report=$results/REPORT.md plots=$results/plots
else
  report=$repo/bench/REPORT.md plots=$repo/bench/plots
fi
rm -rf "$plots"
python3 "$repo/bench/report.py" "$results" "$report" "$plots" "${quick_flag[@]}" || failed=1
echo "bench: report in $report" >&2
exit "$failed"
