#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The cost of one operation as the number of registered resources grows.
#
#   registered_bench.sh BUILD TYPES SIZES ONLINE_MAX RUNS WINDOW_S
#
# One root grows through the comma-separated SIZES of registered broker
# resources (one stand-in broker each, on its own loopback alias). At each
# size: RUNS resources created and deleted one at a time (each timed), one
# resource brought online and taken offline RUNS times, then up to
# ONLINE_MAX of them brought online 16 at a time against the sum of their
# methods' own times / 16 (from the daemon's history). With those online
# (probe interval 1 s): the daemon's CPU per healthy report over a window of
# WINDOW_S seconds against the wake floor measured in three windows of a
# third of that, one right before it and two right after (wake_floor: a
# server woken once per report on as many kept connections, each fed by a
# process of its own; once more with one process feeding them all, shown),
# the bytes it wrote to storage per report over the same window (the daemon
# runs with --metrics-interval WINDOW_S, so each window holds one rewrite of
# the metrics file at most) and, apart, over the seconds of the window in
# which the file was not rewritten, `tqcluster status`, `status --json` and
# `agent state` timed with hyperfine beside one prepared read of the same
# rows, and the daemon's RSS per registered resource beside the heap of its
# resource table alone (table_floor). Then they all go offline again.
# With $OVMQ_BENCH_PROFILE, the daemon's time after the windows (perf) and
# the status commands' system calls (strace) at 1,000 and more are kept as
# profiles.
#
# Samples go to $OVMQ_BENCH_SAMPLES ("key<TAB>value"), hyperfine's exports
# to OUT ($OVMQ_BENCH_PROFILE, else the work directory). Runs inside the
# mount namespace of tests/e2e/in_namespace.sh and a network namespace of
# its own (unshare --net), whose loopback it brings up.
set -euo pipefail

[ $# -eq 6 ] || {
  echo "usage: $0 BUILD TYPES SIZES ONLINE_MAX RUNS WINDOW_S" >&2
  exit 64
}
build=$1 types=$2 sizes=$3 online_max=$4 runs=$5 window=$6
[ "${OVMQ_IN_NAMESPACE-}" = 1 ] || { echo "$0: run me through in_namespace.sh" >&2; exit 2; }
: "${OVMQ_BENCH_SAMPLES:=/dev/null}"

tq=$build/cluster/cli/tqcluster
tqd=$build/cluster/daemon/tqclusterd
status_floor=$build/bench/status_floor
wake_floor=$build/bench/wake_floor
table_floor=$build/bench/table_floor
port=7676
jobs=16
probe_interval=1
ip link set lo up

work=$(mktemp -d "${TMPDIR:-/tmp}/ovmq-registered-bench.XXXXXX")
out=${OVMQ_BENCH_PROFILE:-$work}
daemon=
cleanup() {
  [ -z "$daemon" ] || end_daemon "$daemon" "${TQCLUSTER_ROOT-}"
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
ms_since() { awk -v d=$(($(now_ns) - $1)) 'BEGIN { printf "%.3f", d / 1e6 }'; }

export TQCLUSTER_ROOT=$work/root
"$tq" init >/dev/null
"$tqd" --root "$TQCLUSTER_ROOT" --metrics-interval "$window" --history-count 10000000 2>>"$work/daemon.log" &
daemon=$!
for ((i = 0; i < 200; i++)); do
  [ -S "$TQCLUSTER_ROOT/run/tqclusterd.sock" ] && break
  sleep 0.05
done
"$tq" type add "$types/ORVT.ovmq" --method-dir "$build/methods" >/dev/null

# The creation of resource NAME on the address of number I, as a script
# that xargs can run many of at once.
cat >"$work/create" <<EOS
#!/bin/bash
set -e
name=\$1 i=\$2
host=127.\$((i / 62500 % 250)).\$((i / 250 % 250)).\$((i % 250 + 1))
confdir=$work/var/instances/\$name
mkdir -p "\$confdir/props"
printf 'listen.host=%s\nlisten.port=%s\n' "\$host" $port >"\$confdir/props/config.properties"
chmod 0400 "\$confdir/props/config.properties"
exec "$tq" resource create "\$name" -g "g\$name" -t ORVT.ovmq \
  -p Network_resources_used="\$host" -p Port_list=$port/tcp \
  -p Confdir_list="\$confdir" -p Broker_Name="\$name" -p Smooth_shutdown=FALSE \
  -p Start_timeout=50 -p Stop_timeout=10 -p Retry_count=10 \
  -p Thorough_probe_interval=$probe_interval -p Probe_timeout=5 >/dev/null
EOS
chmod 0755 "$work/create"

# each ACTION FROM TO: tqcluster resource ACTION rFROM..r(TO-1), JOBS at a
# time; prints how many failed.
each() {
  [ "$2" -lt "$3" ] || { echo 0; return; }
  # shellcheck disable=SC2016 # the inner shell expands them
  seq "$2" $(($3 - 1)) | xargs -P "$jobs" -I{} sh -c '"$0" resource "$1" "r$2" >/dev/null 2>&1 || echo x' \
    "$tq" "$1" {} | wc -l
}

# The methods' own times of the history's method runs after event id $1,
# summed, in seconds.
method_seconds() {
  "$tq" history --json -n 1000000 2>/dev/null |
    jq -s --argjson after "$1" '[.[] | (if type == "array" then .[] else . end)
      | select(.kind == "method" and .id > $after) | .elapsed_ms // 0] | add // 0 | . / 1000'
}
last_event_id() {
  "$tq" history --json -n 1 2>/dev/null | jq -s '[.[] | (if type == "array" then .[] else . end) | .id] | max // 0'
}

cpu_ns() {
  local v
  read -r v _ <"/proc/$1/schedstat" 2>/dev/null || v=0
  echo "$v"
}
# Waits (20 s at most) until process $1 used under 1% of a CPU over half a
# second.
wait_quiet() {
  local c0 c1
  for ((q = 0; q < 40; q++)); do
    c0=$(cpu_ns "$1")
    sleep 0.5
    c1=$(cpu_ns "$1")
    [ $((c1 - c0)) -lt 5000000 ] && return 0
  done
  return 0
}
write_bytes() { awk '$1 == "write_bytes:" { print $2 }' "/proc/$1/io" 2>/dev/null || echo 0; }
rss_kb() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status"; }
mtime() { stat -c %y "$1" 2>/dev/null || echo none; }
prom=$TQCLUSTER_ROOT/metrics/tqcluster.prom

registered=0
extra=0
IFS=, read -r -a size_list <<<"$sizes"
for n in "${size_list[@]}"; do
  # Grow to n, many at a time (not timed).
  if [ "$registered" -lt "$n" ]; then
    seq "$registered" $((n - 1)) | xargs -P 8 -I{} "$work/create" "r{}" {}
    registered=$n
  fi
  sample "reg.$n.registered" "$n"

  # Create and delete, one at a time.
  for ((k = 0; k < runs; k++)); do
    t0=$(now_ns)
    "$work/create" "x$extra" $((200000 + extra))
    sample "reg.$n.create_ms" "$(ms_since "$t0")"
    t0=$(now_ns)
    "$tq" resource delete "x$extra" >/dev/null
    sample "reg.$n.delete_ms" "$(ms_since "$t0")"
    extra=$((extra + 1))
  done

  # One resource online and offline.
  for ((k = 0; k < runs; k++)); do
    t0=$(now_ns)
    "$tq" resource online r0 >/dev/null
    sample "reg.$n.online_ms" "$(ms_since "$t0")"
    t0=$(now_ns)
    "$tq" resource offline r0 >/dev/null
    sample "reg.$n.offline_ms" "$(ms_since "$t0")"
  done

  # The agent's state query of a resource while it is the only one online:
  # against the same at 100 registered it shows what the registered
  # resources cost it, apart from what many running ones cost the machine
  # (timed again below with all of them online).
  # Timed once the daemon has settled after the growth and the operations
  # above (a rewrite of the metrics file, commits to follow).
  "$tq" resource online r0 >/dev/null
  sleep 2 # its monitor past its first cycle
  wait_quiet "$daemon"
  hyperfine -N --warmup 2 --runs "$((runs * 2))" --export-json "$out/registered-alone-$n.hyperfine.json" \
    -n "reg_agent_state_alone.$n" "$tq agent state r0" >/dev/null || echo "registered_bench: $n: hyperfine failed" >&2
  "$tq" resource offline r0 >/dev/null

  # Many online, 16 at a time, against their methods' own times / 16.
  m=$((n < online_max ? n : online_max))
  sample "reg.$n.online" "$m"
  first=$(last_event_id)
  t0=$(now_ns)
  failed=$(each online 0 "$m")
  sample "reg.$n.online_all_s" "$(awk -v d=$(($(now_ns) - t0)) 'BEGIN { printf "%.3f", d / 1e9 }')"
  sample "reg.$n.online_all_floor_s" "$(method_seconds "$first" | awk -v j=$jobs '{ printf "%.3f", $1 / j }')"
  [ "$failed" -eq 0 ] || { echo "registered_bench: $n: $failed did not come online" >&2; sample "reg.$n.online_failed" "$failed"; }
  # Every monitor past its first cycles.
  sleep 5

  # The daemon per healthy report, and the wake floor on as many
  # connections in three windows of a third of its length, one before it
  # and two after: the floor's median is not one moment's state of the
  # machine. Each connection's requests come from a process of its own, as
  # each fault monitor sends its reports and waits for the answer; the
  # floor with them all from one process is shown once beside it.
  floor_window=$(((window + 2) / 3))
  sample "reg.$n.wake_floor_us" "$("$wake_floor" "$m" $((probe_interval * 1000)) "$floor_window" processes)"
  # The writes are also read every second beside the metrics file's
  # modification time: the seconds in which it was rewritten (and the one
  # before, where a long rewrite begins) are left out of the figure between
  # rewrites.
  c0=$(cpu_ns "$daemon") b0=$(write_bytes "$daemon") t0=$(now_ns)
  between_b=0 between_ns=0 prev_b=$b0 prev_t=$t0 prev_m=$(mtime "$prom") prev_d=0 prev_dt=0 rewritten=1
  while [ $(($(now_ns) - t0)) -lt $((window * 1000000000)) ]; do
    sleep 1
    b=$(write_bytes "$daemon") t=$(now_ns) mt=$(mtime "$prom")
    d=$((b - prev_b)) dt=$((t - prev_t))
    if [ "$mt" != "$prev_m" ]; then
      rewritten=1
    else
      # The second before this one counts once it is known to hold no
      # rewrite's beginning.
      if [ "$rewritten" -eq 0 ]; then
        between_b=$((between_b + prev_d)) between_ns=$((between_ns + prev_dt))
      fi
      rewritten=0
    fi
    prev_b=$b prev_t=$t prev_m=$mt prev_d=$d prev_dt=$dt
  done
  c1=$(cpu_ns "$daemon") b1=$(write_bytes "$daemon") t1=$(now_ns)
  reports=$(awk -v t=$((t1 - t0)) -v m="$m" -v i="$probe_interval" 'BEGIN { printf "%.3f", m * (t / 1e9) / i }')
  sample "reg.$n.report_us" "$(awk -v c=$((c1 - c0)) -v r="$reports" 'BEGIN { printf "%.3f", c / 1e3 / r }')"
  sample "reg.$n.write_bytes_per_report" "$(awk -v b=$((b1 - b0)) -v r="$reports" 'BEGIN { printf "%.3f", b / r }')"
  if [ "$between_ns" -gt 0 ]; then
    sample "reg.$n.between_write_bytes_per_report" \
      "$(awk -v b="$between_b" -v t="$between_ns" -v m="$m" -v i="$probe_interval" 'BEGIN { printf "%.3f", b / (m * (t / 1e9) / i) }')"
    sample "reg.$n.between_s" "$(awk -v t="$between_ns" 'BEGIN { printf "%.1f", t / 1e9 }')"
  fi
  sample "reg.$n.metrics_file_bytes" "$(stat -c %s "$prom" 2>/dev/null || echo 0)"
  sample "reg.$n.wake_floor_us" "$("$wake_floor" "$m" $((probe_interval * 1000)) "$floor_window" processes)"
  sample "reg.$n.wake_floor_one_us" "$("$wake_floor" "$m" $((probe_interval * 1000)) "$floor_window")"
  sample "reg.$n.wake_floor_us" "$("$wake_floor" "$m" $((probe_interval * 1000)) "$floor_window" processes)"
  # Where the daemon's time per report goes, after the measured windows.
  if [ -n "${OVMQ_BENCH_PROFILE-}" ] && [ "$m" -ge 100 ] && command -v perf >/dev/null; then
    perf record -q -o "$work/perf.data" -p "$daemon" -- sleep 5 >/dev/null 2>&1 &&
      {
        echo "# perf"
        perf report -i "$work/perf.data" --stdio --sort symbol 2>/dev/null |
          awk '/^ *[0-9.]+%/ { printf "%s %s\n", $3, $1 }' | head -n 5
      } >"$out/profile-reg-report-$n.txt"
    rm -f "$work/perf.data"
  fi

  # What status and the agent cost, against one prepared read of the rows.
  hyperfine -N --warmup 2 --runs "$((runs * 2))" --export-json "$out/registered-$n.hyperfine.json" \
    -n "reg_status.$n" "$tq status" -n "reg_status_json.$n" "$tq status --json" \
    -n "reg_agent_state.$n" "$tq agent state r0" -n "reg_status_floor.$n" "$status_floor $TQCLUSTER_ROOT" \
    >/dev/null || echo "registered_bench: $n: hyperfine failed" >&2
  if [ -n "${OVMQ_BENCH_PROFILE-}" ] && [ "$n" -ge 1000 ] && command -v strace >/dev/null; then
    strace -c -f -o "$out/profile-reg-status-$n.txt" "$tq" status >/dev/null || true
    strace -c -f -o "$out/profile-reg-status-json-$n.txt" "$tq" status --json >/dev/null || true
  fi

  sample "reg.$n.daemon_rss_kb" "$(rss_kb "$daemon")"
  sample "reg.$n.table_floor_bytes" "$("$table_floor" "$TQCLUSTER_ROOT")"

  t0=$(now_ns)
  failed=$(each offline 0 "$m")
  sample "reg.$n.offline_all_s" "$(awk -v d=$(($(now_ns) - t0)) 'BEGIN { printf "%.3f", d / 1e9 }')"
  [ "$failed" -eq 0 ] || echo "registered_bench: $n: $failed did not go offline" >&2
done
