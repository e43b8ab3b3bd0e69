#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The node daemon under load it does not choose: a burst of onlines, a client
# that stops reading, and a long run with brokers killed at random.
#
#   daemon_bench.sh BUILD TYPES burst N SLEEP_MS
#   daemon_bench.sh BUILD TYPES stall MB
#   daemon_bench.sh BUILD TYPES soak N SECONDS
#
# burst: N resources of a type whose shell methods sleep a known time, all
# brought online by N concurrent `tqcluster resource online`; the wall time
# from the launch to the last return, beside the sum of the methods' own
# times (each method writes its own begin and end) and the longest single
# resource's methods.
#
# stall: one resource whose start method writes MB megabytes to its output
# while the `tqcluster resource online` waiting for it is stopped by SIGSTOP;
# the daemon's resident memory before, at its peak and after.
#
# soak: N stand-in brokers under one daemon (probe interval 1 s); for
# SECONDS, one broker killed with SIGKILL at a random moment every 1-3 s; the
# daemon's open descriptors, resident memory and registry size (file plus
# write-ahead log) once all are healthy at the start and again at the end.
#
# Samples go to $OVMQ_BENCH_SAMPLES ("key<TAB>value"). Runs inside the mount
# namespace of tests/e2e/in_namespace.sh and a network namespace of its own
# (unshare --net), whose loopback it brings up.
set -euo pipefail

usage() {
  echo "usage: $0 BUILD TYPES {burst N SLEEP_MS | stall MB | soak N SECONDS}" >&2
  exit 64
}
[ $# -ge 4 ] || usage
build=$1 types=$2 what=$3
shift 3
[ "${OVMQ_IN_NAMESPACE-}" = 1 ] || { echo "$0: run me through in_namespace.sh" >&2; exit 2; }
: "${OVMQ_BENCH_SAMPLES:=/dev/null}"
number() { [[ $1 =~ ^[0-9]+$ ]] || usage; }

tq=$build/cluster/cli/tqcluster
tqd=$build/cluster/daemon/tqclusterd
greet_wait=$build/bench/greet_wait
port=7676
ip link set lo up

work=$(mktemp -d "${TMPDIR:-/tmp}/ovmq-daemon-bench.XXXXXX")
daemon=
client=
cleanup() {
  if [ -n "$client" ]; then
    kill -CONT "$client" 2>/dev/null || true
    kill "$client" 2>/dev/null || true
    wait "$client" 2>/dev/null || true
  fi
  [ -z "$daemon" ] || end_daemon "$daemon" "$work/root"
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

start_daemon() {
  export TQCLUSTER_ROOT=$work/root
  "$tq" init >/dev/null
  "$tqd" --root "$TQCLUSTER_ROOT" 2>>"$work/daemon.log" &
  daemon=$!
  local i
  for ((i = 0; i < 200; i++)); do
    [ -S "$TQCLUSTER_ROOT/run/tqclusterd.sock" ] && return 0
    sleep 0.05
  done
  echo "daemon_bench: the daemon did not start" >&2
  return 1
}

# test_type NAME DIR: a resource type whose methods are the shell scripts
# DIR/m_<method>.
test_type() {
  local name=$1 dir=$2 m
  mkdir -p "$dir"
  {
    printf '[type]\nname = %s\nmethod_dir = %s\n\n[methods]\n' "$name" "$dir"
    for m in validate start stop monitor_start monitor_stop; do
      printf '%s = m_%s\n' "$m" "$m"
    done
    printf '\n[property Retry_count]\nclass = standard\nkind = int\ndefault = 0\n'
    printf '\n[property Retry_interval]\nclass = standard\nkind = int\ndefault = 60\n'
    printf '\n[property Start_timeout]\nclass = standard\nkind = int\ndefault = 300\n'
  } >"$dir/$name"
}

# method DIR NAME BODY: DIR/m_NAME runs BODY; with a times file, between its
# own begin and end written there ("NAME RESOURCE BEGIN_NS END_NS"). The
# resource is the argument after -R.
method() {
  local dir=$1 name=$2 body=$3
  cat >"$dir/m_$name" <<EOF
#!/bin/sh
t0=\$(date +%s%N)
res=
while [ \$# -gt 0 ]; do [ "\$1" = -R ] && res=\$2; shift; done
$body
[ -z "\${BENCH_TIMES-}" ] || echo "$name \$res \$t0 \$(date +%s%N)" >>"\$BENCH_TIMES"
exit 0
EOF
  chmod 0755 "$dir/m_$name"
}

burst() {
  local n=$1 sleep_ms=$2 dir=$work/methods i t0 t1 failed
  number "$n"
  number "$sleep_ms"
  local s
  s=$(awk -v ms="$sleep_ms" 'BEGIN { printf "%.3f", ms / 1000 }')
  test_type BENCH.sleep "$dir"
  method "$dir" validate ""
  method "$dir" start "sleep $s"
  method "$dir" stop ""
  method "$dir" monitor_start ""
  method "$dir" monitor_stop ""
  export BENCH_TIMES=$work/times
  start_daemon
  "$tq" type add "$dir/BENCH.sleep" >/dev/null
  for ((i = 0; i < n; i++)); do
    "$tq" resource create "r$i" -g "g$i" -t BENCH.sleep >/dev/null
  done
  : >"$BENCH_TIMES"
  local onl=()
  t0=$(now_ns)
  for ((i = 0; i < n; i++)); do
    { "$tq" resource online "r$i" >/dev/null 2>&1 || echo "r$i" >>"$work/failed"; } &
    onl+=($!)
  done
  # Not a bare wait: the daemon is a job of this shell too.
  wait "${onl[@]}"
  t1=$(now_ns)
  failed=$( [ -f "$work/failed" ] && wc -l <"$work/failed" || echo 0)
  # The methods' own times: summed over all, and the longest chain of one
  # resource.
  read -r sum longest runs < <(awk '{ d = ($4 - $3) / 1e6; sum += d; per[$2] += d; runs++ }
    END { m = 0; for (r in per) if (per[r] > m) m = per[r]; printf "%.3f %.3f %d\n", sum, m, runs }' "$BENCH_TIMES")
  local wall
  wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e6 }')
  echo "burst: $n onlines in ${wall} ms; their $runs method runs took ${sum} ms together," \
    "the longest resource's ${longest} ms; $failed failed"
  sample burst_methods.n "$n"
  sample burst_methods.wall_ms "$wall"
  sample burst_methods.sum_ms "$sum"
  sample burst_methods.longest_ms "$longest"
  sample burst_methods.failed "$failed"
  [ "$failed" -eq 0 ]
}

stall() {
  local mb=$1 dir=$work/methods i before peak after hwm0 rss
  number "$mb"
  test_type BENCH.chatty "$dir"
  method "$dir" validate ""
  # The start writes only once the bench has stopped the client ("go").
  method "$dir" start "touch '$work/started'
i=0; while [ ! -e '$work/go' ] && [ \$i -lt 1000 ]; do sleep 0.01; i=\$((i + 1)); done
yes 'a line of chatty start method output, over and over again' | head -c ${mb}M
touch '$work/done'"
  method "$dir" stop ""
  method "$dir" monitor_start ""
  method "$dir" monitor_stop ""
  start_daemon
  "$tq" type add "$dir/BENCH.chatty" >/dev/null
  "$tq" resource create c0 -g cg -t BENCH.chatty -p Start_timeout=600 >/dev/null
  sleep 0.5
  before=$(status_kb "$daemon" VmRSS)
  hwm0=$(status_kb "$daemon" VmHWM)
  "$tq" resource online c0 >"$work/client.out" 2>&1 &
  client=$!
  for ((i = 0; i < 500; i++)); do
    [ -e "$work/started" ] && break
    sleep 0.01
  done
  [ -e "$work/started" ] || { echo "daemon_bench: the start method did not run" >&2; return 1; }
  kill -STOP "$client"
  touch "$work/go"
  # Until the method has written it all and a little after, the daemon's
  # RSS every 50 ms; its high-water mark catches what the samples miss.
  peak=$before
  local t0 secs
  t0=$(now_ns)
  for ((i = 0; i < 2400; i++)); do
    rss=$(status_kb "$daemon" VmRSS)
    ((rss > peak)) && peak=$rss
    [ -e "$work/done" ] && break
    sleep 0.05
  done
  [ -e "$work/done" ] || { echo "daemon_bench: the start method did not finish within 120 s" >&2; return 1; }
  secs=$(awk -v a="$t0" -v b="$(now_ns)" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')
  for ((i = 0; i < 10; i++)); do
    rss=$(status_kb "$daemon" VmRSS)
    ((rss > peak)) && peak=$rss
    sleep 0.05
  done
  local hwm
  hwm=$(status_kb "$daemon" VmHWM)
  ((hwm > peak)) && ((hwm > hwm0)) && peak=$hwm
  kill -CONT "$client"
  local rc=0
  for ((i = 0; i < 200; i++)); do kill -0 "$client" 2>/dev/null || break; sleep 0.05; done
  wait "$client" || rc=$?
  client=
  after=$(status_kb "$daemon" VmRSS)
  echo "stall: ${mb} MB of method output in ${secs} s to a stopped client: daemon RSS ${before} kB before," \
    "${peak} kB at its peak, ${after} kB after; the client exited $rc having read $(wc -c <"$work/client.out") bytes"
  sample stall.mb "$mb"
  sample stall.before_kb "$before"
  sample stall.peak_kb "$peak"
  sample stall.after_kb "$after"
}

# The daemon's open descriptors, RSS in kB and registry bytes: "FDS RSS REG".
daemon_figures() {
  local reg=0 f
  for f in "$TQCLUSTER_ROOT"/registry.db "$TQCLUSTER_ROOT"/registry.db-wal; do
    [ -f "$f" ] && reg=$((reg + $(stat -c %s "$f")))
  done
  echo "$(find "/proc/$daemon/fd" -mindepth 1 -maxdepth 1 | wc -l) $(status_kb "$daemon" VmRSS) $reg"
}

# Waits until all N brokers greet (bounded); false when they do not.
all_greet() {
  local n=$1 hosts=() i
  for ((i = 0; i < n; i++)); do hosts+=("$(host_of "$i"):$port"); done
  "$greet_wait" 60000 "${hosts[@]}" >/dev/null
}

soak() {
  local n=$1 secs=$2 i confdir pids t_end kills=0 figs0 figs1 fails
  number "$n"
  number "$secs"
  start_daemon
  "$tq" type add "$types/ORVT.ovmq" --method-dir "$build/methods" >/dev/null
  for ((i = 0; i < n; i++)); do
    confdir=$work/var/instances/b$i
    mkdir -p "$confdir/props"
    printf 'listen.host=%s\nlisten.port=%s\n' "$(host_of "$i")" "$port" >"$confdir/props/config.properties"
    chmod 0400 "$confdir/props/config.properties"
    "$tq" resource create "r$i" -g "g$i" -t ORVT.ovmq \
      -p Network_resources_used="$(host_of "$i")" -p Port_list=$port/tcp \
      -p Confdir_list="$confdir" -p Broker_Name="b$i" -p Smooth_shutdown=FALSE \
      -p Start_timeout=20 -p Stop_timeout=10 -p Retry_count=100 -p Retry_interval=3600 \
      -p Thorough_probe_interval=1 -p Probe_timeout=2 >/dev/null
  done
  # shellcheck disable=SC2016 # the inner shell expands them
  fails=$(seq 0 $((n - 1)) | xargs -P 16 -I{} sh -c '"$0" resource online "r$1" >/dev/null 2>&1 || echo x' "$tq" {} | wc -l)
  ((fails == 0)) || { echo "daemon_bench: $fails resources did not come online" >&2; return 1; }
  all_greet "$n" || { echo "daemon_bench: not every broker greets" >&2; return 1; }
  # A few probe cycles so that caches and the registry settle.
  sleep 5
  figs0=$(daemon_figures)
  t_end=$(($(date +%s) + secs))
  while (($(date +%s) < t_end)); do
    sleep "$(awk -v r="$RANDOM" 'BEGIN { printf "%.2f", 1 + 2 * r / 32767 }')"
    # One broker of a resource picked at random: its newest recorded pid.
    i=$((RANDOM % n))
    pids=$(sed -n 's/^started pid=\([0-9]*\).*/\1/p' "$work/var/instances/b$i/record" 2>/dev/null | tail -n 1)
    if [ -n "$pids" ] && kill -KILL "$pids" 2>/dev/null; then
      kills=$((kills + 1))
    fi
  done
  # Every broker back and a few healthy cycles before the closing figures.
  all_greet "$n" || { echo "daemon_bench: not every broker came back" >&2; return 1; }
  sleep 5
  figs1=$(daemon_figures)
  read -r fd0 rss0 reg0 <<<"$figs0"
  read -r fd1 rss1 reg1 <<<"$figs1"
  echo "soak: $n resources, ${secs} s, $kills brokers killed; daemon fds $fd0 -> $fd1," \
    "RSS $rss0 -> $rss1 kB, registry $reg0 -> $reg1 bytes"
  sample soak.n "$n"
  sample soak.seconds "$secs"
  sample soak.kills "$kills"
  sample soak.fds_start "$fd0"
  sample soak.fds_end "$fd1"
  sample soak.rss_start_kb "$rss0"
  sample soak.rss_end_kb "$rss1"
  sample soak.registry_start_b "$reg0"
  sample soak.registry_end_b "$reg1"
  ((kills > 0))
}

case $what in
  burst) [ $# -eq 2 ] || usage; burst "$@" ;;
  stall) [ $# -eq 1 ] || usage; stall "$@" ;;
  soak) [ $# -eq 2 ] || usage; soak "$@" ;;
  *) usage ;;
esac
