#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Many broker resources under one tqclusterd, and bursts of them.
#
#   scale_bench.sh BUILD TYPES OUT MODE SIZES WINDOW_S WINDOWS STATUS_RUNS [BURST_N [RECOVERY_ROUNDS]]
#
# MODE is "cgroup" (the daemon's default tracking) or "session" (the daemon
# runs with TQCLUSTER_CGROUP=off). For each size in the comma-separated SIZES
# a fresh root gets that many resources (one stand-in broker each, on its own
# loopback alias), all brought online with their fault monitors (probe
# interval 1 s, $OVMQ_BENCH_PROBE_INTERVAL); then, idle, the CPU time of the daemon and the fault
# monitors is read over WINDOWS windows of WINDOW_S seconds, their resident
# and proportional memory once, and `tqcluster status` and `status --json` are
# timed with hyperfine. With BURST_N, a fresh root of BURST_N resources then
# has them brought online all at once and their brokers killed all at once,
# each against the same for one resource. With RECOVERY_ROUNDS, one resource's
# broker is hung that many times and its recovery by the daemon timed.
#
# Samples go to $OVMQ_BENCH_SAMPLES ("key<TAB>value"), hyperfine's exports
# to OUT. Runs inside the mount namespace of tests/e2e/in_namespace.sh and a
# network namespace of its own (unshare --net), whose loopback it brings up.
set -euo pipefail

[ $# -ge 8 ] || {
  echo "usage: $0 BUILD TYPES OUT MODE SIZES WINDOW_S WINDOWS STATUS_RUNS [BURST_N [RECOVERY_ROUNDS]]" >&2
  exit 64
}
build=$1 types=$2 out=$3 mode=$4 sizes=$5 window=$6 windows=$7 status_runs=$8 burst=${9-} recovery=${10-}
[ "${OVMQ_IN_NAMESPACE-}" = 1 ] || { echo "$0: run me through in_namespace.sh" >&2; exit 2; }
: "${OVMQ_BENCH_SAMPLES:=/dev/null}"

tq=$build/cluster/cli/tqcluster
tqd=$build/cluster/daemon/tqclusterd
greet_wait=$build/bench/greet_wait
recovery_watch=$build/bench/recovery_watch
status_floor=$build/bench/status_floor
port=7676
jobs=16
# Seconds between two fault-monitor cycles ($OVMQ_BENCH_PROBE_INTERVAL, 1 s
# as an operator watching closely would set it).
probe_interval=${OVMQ_BENCH_PROBE_INTERVAL:-1}
ip link set lo up

work=$(mktemp -d "${TMPDIR:-/tmp}/ovmq-scale-bench.XXXXXX")
daemon=
cleanup() {
  [ -z "$daemon" ] || end_daemon "$daemon" "${TQCLUSTER_ROOT-}"
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

# make_root DIR N [START_TIMEOUT]: a root with N registered broker resources
# r0..r(N-1), and its daemon started (creating a resource runs its
# validation through the daemon).
make_root() {
  local dir=$1 n=$2 start_timeout=${3:-20} i confdir
  export TQCLUSTER_ROOT=$dir/root
  "$tq" init >/dev/null
  start_daemon
  "$tq" type add "$types/ORVT.ovmq" --method-dir "$build/methods" >/dev/null
  for ((i = 0; i < n; i++)); do
    confdir=$dir/var/instances/b$i
    mkdir -p "$confdir/props"
    printf 'listen.host=%s\nlisten.port=%s\n' "$(host_of "$i")" "$port" >"$confdir/props/config.properties"
    chmod 0400 "$confdir/props/config.properties"
    "$tq" resource create "r$i" -g "g$i" -t ORVT.ovmq \
      -p Network_resources_used="$(host_of "$i")" -p Port_list=$port/tcp \
      -p Confdir_list="$confdir" -p Broker_Name="b$i" -p Smooth_shutdown=FALSE \
      -p Start_timeout="$start_timeout" -p Stop_timeout=10 -p Retry_count=10 \
      -p Thorough_probe_interval="$probe_interval" -p Probe_timeout=5 >/dev/null
  done
}

start_daemon() {
  if [ "$mode" = session ]; then
    TQCLUSTER_CGROUP=off "$tqd" --root "$TQCLUSTER_ROOT" 2>>"$work/daemon.log" &
  else
    "$tqd" --root "$TQCLUSTER_ROOT" 2>>"$work/daemon.log" &
  fi
  daemon=$!
  local i
  for ((i = 0; i < 200; i++)); do
    [ -S "$TQCLUSTER_ROOT/run/tqclusterd.sock" ] && return 0
    sleep 0.05
  done
  echo "scale_bench: the daemon did not start" >&2
  return 1
}

stop_daemon() {
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  daemon=
}

# each ACTION N: tqcluster resource ACTION r0..r(N-1), JOBS at a time;
# prints how many failed.
each() {
  # shellcheck disable=SC2016 # the inner shell expands them
  seq 0 $(($2 - 1)) | xargs -P "$jobs" -I{} sh -c '"$0" resource "$1" "r$2" >/dev/null 2>&1 || echo x' \
    "$tq" "$1" {} | wc -l
}

# The pids of the daemon's descendants whose command is $1.
descendants() {
  ps -e -o pid=,ppid=,comm= | awk -v root="$daemon" -v want="$1" '
    { parent[$1] = $2; comm[$1] = $3 }
    END {
      for (p in parent) {
        q = p
        while (q in parent && q != root && q > 1) q = parent[q]
        if (q == root && comm[p] == want) print p
      }
    }'
}

# Nanoseconds on a CPU of the given pids, summed.
cpu_ns() {
  local t=0 p v
  for p in "$@"; do
    read -r v _ <"/proc/$p/schedstat" 2>/dev/null || v=0
    t=$((t + v))
  done
  echo "$t"
}

# Bytes the process caused to be written to storage (/proc/PID/io).
write_bytes() {
  awk '$1 == "write_bytes:" { print $2 }' "/proc/$1/io" 2>/dev/null || echo 0
}

# Rss and Pss of the given pids in kB, summed: "RSS PSS".
memory_kb() {
  local p
  for p in "$@"; do cat "/proc/$p/smaps_rollup" 2>/dev/null; done |
    awk '$1 == "Rss:" { r += $2 } $1 == "Pss:" { s += $2 } END { printf "%d %d\n", r, s }'
}

scale_one() {
  local n=$1 dir=$work/$mode-$1 t0 failed probes w c0 c1 rss pss
  mkdir -p "$dir"
  make_root "$dir" "$n"
  # Where the daemon's time goes while many resources come online.
  local profiler=
  if [ -n "${OVMQ_BENCH_PROFILE-}" ] && [ "$n" -ge 100 ] && command -v perf >/dev/null; then
    (
      sleep 1
      perf record -q -o "$out/perf-online.data" -p "$daemon" -- sleep 3 >/dev/null 2>&1 &&
        {
          echo "# perf"
          perf report -i "$out/perf-online.data" --stdio --sort symbol 2>/dev/null |
            awk '/^ *[0-9.]+%/ { printf "%s %s\n", $3, $1 }' | head -n 5
        } >"$out/profile-online-$mode-$n.txt"
      rm -f "$out/perf-online.data"
    ) &
    profiler=$!
  fi
  t0=$(now_ns)
  failed=$(each online "$n")
  [ -z "$profiler" ] || wait "$profiler" || true
  sample "scale.$mode.$n.online_all_s" "$(awk -v d=$(($(now_ns) - t0)) 'BEGIN { print d / 1e9 }')"
  if [ "$failed" -ne 0 ]; then
    echo "scale_bench: $mode $n: $failed resources did not come online" >&2
    sample "scale.$mode.$n.online_failed" "$failed"
  fi
  # Let every monitor finish its first cycles before the idle windows.
  sleep 6
  mapfile -t probes < <(descendants ovmq_probe)
  sample "scale.$mode.$n.monitors" "${#probes[@]}"
  local d0 d1 b0 b1 reports
  for ((w = 0; w < windows; w++)); do
    c0=$(cpu_ns "$daemon" "${probes[@]}")
    d0=$(cpu_ns "$daemon")
    b0=$(write_bytes "$daemon")
    t0=$(now_ns)
    sleep "$window"
    c1=$(cpu_ns "$daemon" "${probes[@]}")
    d1=$(cpu_ns "$daemon")
    b1=$(write_bytes "$daemon")
    # CPU microseconds per second of wall time, per resource.
    sample "scale.$mode.$n.cpu_us_per_s" \
      "$(awk -v c=$((c1 - c0)) -v t=$(($(now_ns) - t0)) -v n="$n" 'BEGIN { printf "%.3f", c / 1e3 / (t / 1e9) / n }')"
    # The daemon alone, per healthy report: each monitor reports once per
    # probe interval.
    reports=$(awk -v t=$(($(now_ns) - t0)) -v n="$n" -v i="$probe_interval" 'BEGIN { printf "%.3f", n * (t / 1e9) / i }')
    sample "scale.$mode.$n.daemon_us_per_report" "$(awk -v c=$((d1 - d0)) -v r="$reports" 'BEGIN { printf "%.3f", c / 1e3 / r }')"
    sample "scale.$mode.$n.daemon_write_bytes_per_report" "$(awk -v b=$((b1 - b0)) -v r="$reports" 'BEGIN { printf "%.3f", b / r }')"
  done
  read -r rss pss < <(memory_kb "$daemon" "${probes[@]}")
  sample "scale.$mode.$n.rss_kb" "$(awk -v m="$rss" -v n="$n" 'BEGIN { printf "%.1f", m / n }')"
  sample "scale.$mode.$n.pss_kb" "$(awk -v m="$pss" -v n="$n" 'BEGIN { printf "%.1f", m / n }')"
  read -r rss pss < <(memory_kb "$daemon")
  sample "scale.$mode.$n.daemon_rss_kb" "$rss"
  hyperfine -N --warmup 2 --runs "$status_runs" --export-json "$out/status-$mode-$n.hyperfine.json" \
    -n "status.$mode.$n" "$tq status" -n "status_json.$mode.$n" "$tq status --json" \
    -n "status_floor.$mode.$n" "$status_floor $TQCLUSTER_ROOT" >/dev/null
  if [ -n "${OVMQ_BENCH_PROFILE-}" ] && command -v strace >/dev/null; then
    strace -c -f -o "$out/profile-status-$mode-$n.txt" "$tq" status --json >/dev/null || true
  fi
  failed=$(each offline "$n")
  [ "$failed" -eq 0 ] || echo "scale_bench: $mode $n: $failed resources did not go offline" >&2
  stop_daemon
}

# The last "started pid=N" of broker i's record.
broker_pid() {
  sed -n 's/^started pid=//p' "$1/var/instances/b$2/record" | tail -n 1
}
starts() {
  grep -c '^started pid=' "$1/var/instances/b$2/record" 2>/dev/null || echo 0
}

burst_run() {
  local n=$1 dir=$work/burst-$1 t0 i pids=() addrs=() failed before=() lost=0 twice=0 times
  mkdir -p "$dir"
  sample burst.n "$n"
  # A start timeout of 50 s makes the start's first wait 1 s, longer than the
  # broker takes to listen: a start then costs the same alone or in a burst,
  # rather than a second probe 2 s later whenever the first one came too early.
  make_root "$dir" "$n" 50
  for ((i = 0; i < n; i++)); do addrs+=("$(host_of "$i"):$port"); done

  # One resource alone: online, then its broker killed. The first online
  # under a fresh daemon is kept apart: the one alone is the second.
  t0=$(now_ns)
  "$tq" resource online r0 >/dev/null
  sample burst.online.first_ms "$(awk -v d=$(($(now_ns) - t0)) 'BEGIN { print d / 1e6 }')"
  "$tq" resource offline r0 >/dev/null
  t0=$(now_ns)
  "$tq" resource online r0 >/dev/null
  sample burst.online.one_ms "$(awk -v d=$(($(now_ns) - t0)) 'BEGIN { print d / 1e6 }')"
  kill -KILL "$(broker_pid "$dir" 0)"
  times=$("$greet_wait" 30000 "${addrs[0]}")
  sample burst.kill.one_ms "$times"
  failed=$(each offline 1)
  [ "$failed" -eq 0 ] || { echo "scale_bench: r0 did not go offline" >&2; return 1; }
  sleep 0.5
  for ((i = 0; i < n; i++)); do rm -f "$dir/var/instances/b$i/record"; done

  # All at once.
  local old=$jobs
  jobs=$n
  t0=$(now_ns)
  failed=$(each online "$n")
  sample burst.online.all_ms "$(awk -v d=$(($(now_ns) - t0)) 'BEGIN { print d / 1e6 }')"
  jobs=$old
  for ((i = 0; i < n; i++)); do
    [ "$(starts "$dir" "$i")" -eq 1 ] || twice=$((twice + 1))
  done
  "$greet_wait" 10000 "${addrs[@]}" >/dev/null || lost=$(("$failed" > 0 ? failed : 1))
  sample burst.online.failed "$failed"
  sample burst.online.lost "$lost"
  sample burst.online.twice "$twice"

  for ((i = 0; i < n; i++)); do
    pids+=("$(broker_pid "$dir" "$i")")
    before+=("$(starts "$dir" "$i")")
  done
  kill -KILL "${pids[@]}"
  lost=0
  times=$("$greet_wait" 60000 "${addrs[@]}") || lost=$(grep -c '^-$' <<<"$times")
  sample burst.kill.all_ms "$(sort -g <<<"$times" | tail -n 1)"
  # Late duplicates would show by now.
  sleep 2
  twice=0
  for ((i = 0; i < n; i++)); do
    [ "$(starts "$dir" "$i")" -eq $((before[i] + 1)) ] || twice=$((twice + 1))
  done
  sample burst.kill.lost "$lost"
  sample burst.kill.twice "$twice"
  # Where the daemon's time goes in such a burst: once more under strace.
  if [ -n "${OVMQ_BENCH_PROFILE-}" ] && command -v strace >/dev/null; then
    local tracer
    pids=()
    for ((i = 0; i < n; i++)); do pids+=("$(broker_pid "$dir" "$i")"); done
    strace -c -p "$daemon" -o "$out/profile-burst-kill.txt" 2>/dev/null &
    tracer=$!
    sleep 0.5
    kill -KILL "${pids[@]}"
    "$greet_wait" 60000 "${addrs[@]}" >/dev/null || true
    kill -INT "$tracer"
    wait "$tracer" || true
  fi
  failed=$(each offline "$n")
  [ "$failed" -eq 0 ] || echo "scale_bench: burst: $failed resources did not go offline" >&2
  stop_daemon
}

# One broker hung ROUNDS times; each time the daemon's recovery is timed
# from the hang to the greeting of the broker it starts again.
recovery_run() {
  local rounds=$1 dir=$work/recovery r line stop back starts interval=2 probe_timeout=2
  mkdir -p "$dir"
  make_root "$dir" 1 50
  "$tq" resource set r0 -p Thorough_probe_interval=$interval -p Probe_timeout=$probe_timeout \
    -p Retry_count=100 >/dev/null
  "$tq" resource online r0 >/dev/null
  sample recovery.interval_ms $((interval * 1000))
  sample recovery.probe_timeout_ms $((probe_timeout * 1000))
  for ((r = 0; r < rounds; r++)); do
    # A cycle or two in between, so each hang starts from a healthy report.
    sleep 3
    if ! line=$("$recovery_watch" "$dir/var/instances/b0" "$(host_of 0):$port" 60000); then
      echo "scale_bench: recovery round $r: the broker did not come back ($line)" >&2
      sample recovery.lost 1
      break
    fi
    read -r stop back starts <<<"$line"
    sample recovery.stop_ms "$stop"
    sample recovery.back_ms "$back"
    sample recovery.starts "$starts"
  done
  "$tq" resource offline r0 >/dev/null || echo "scale_bench: r0 did not go offline after the recovery rounds" >&2
  stop_daemon
}

IFS=, read -r -a size_list <<<"$sizes"
for n in "${size_list[@]}"; do
  scale_one "$n"
done
[ -z "$burst" ] || [ "$burst" = 0 ] || burst_run "$burst"
[ -z "$recovery" ] || [ "$recovery" = 0 ] || recovery_run "$recovery"
