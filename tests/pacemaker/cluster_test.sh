#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# cluster_test.sh BUILD_DIR SOURCE_DIR SCENARIO
#
# One fault scenario on a fresh three-node Pacemaker cluster (cluster.sh)
# running the broker group; run inside tests/e2e/in_namespace.sh.
#   failover   the node running the broker is killed: the greeting answers
#              again at the floating address, from another node
#   partition  the node running the broker loses its link: it is fenced
#              before the broker starts elsewhere
#   hangs      the broker hangs past Retry_count: the node daemon reports
#              it and Pacemaker brings the broker back on another node
#   noexec     tqcluster becomes unexecutable on the node running the
#              broker: the agent cannot tell, so monitor and stop fail and
#              that node is fenced before the broker starts elsewhere
#   rejoin     the cluster root on persistent storage: the node running the
#              broker crashes and boots again with a registry that still
#              says online; its probe finds nothing running and the broker
#              on the surviving node is not restarted
# In every scenario a watcher checks throughout that no two nodes ever run
# the broker. Exit 0 passed, 1 failed, 2 cannot run here.
set -u

if [[ $(id -u) != 0 || ${OVMQ_IN_NAMESPACE-} != 1 ]]; then
  echo "cluster_test: needs root inside tests/e2e/in_namespace.sh" >&2
  exit 2
fi
for p in corosync pacemakerd crm_mon cibadmin jq; do
  command -v "$p" >/dev/null || { echo "cluster_test: $p is not installed" >&2; exit 2; }
done

# shellcheck source=/dev/null
source "$(dirname "$0")/cluster.sh"
scenario=$3
case $scenario in failover | partition | hangs | noexec | rejoin) ;; *) echo "unknown scenario $scenario" >&2; exit 64 ;; esac

watch_pid=
finish() {
  local rc=$?
  [[ -n $watch_pid ]] && kill "$watch_pid" 2>/dev/null
  if ((rc != 0)) && [[ -n ${CL_DIR-} ]]; then
    # What the nodes said, for the CI log.
    for n in "${CL_NODES[@]}"; do
      echo "---- $n: pacemaker log (last lines)"
      tail -n 25 "$CL_DIR/nodes/$n/var/log/pacemaker/pacemaker.log" 2>/dev/null
    done
    for n in "${CL_NODES[@]}"; do
      echo "---- $n: results of the broker's operations"
      grep -hE 'Result of .* for mq on|ovmq\(mq\)' "$CL_DIR/nodes/$n/var/log/pacemaker/pacemaker.log" 2>/dev/null | tail -n 15
    done
    [[ -f $CL_DIR/watch ]] && { echo "---- broker watch (last lines)"; tail -n 20 "$CL_DIR/watch"; }
  fi
  cl_cleanup
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

failures=0
check() { # NAME STATUS
  if [[ $2 == 0 ]]; then cl_log "ok   $1"; else cl_log "FAIL $1"; failures=$((failures + 1)); fi
}
wait_greeting() { # SECONDS: the greeting answers at the floating address
  local end=$(($(cl_now_ms) + $1 * 1000))
  while (($(cl_now_ms) < end)); do
    [[ $(cl_greeting) == "ORVBROKER READY" ]] && return 0
    sleep 0.05
  done
  return 1
}

cl_init "$1" "$2"
[[ $scenario == rejoin ]] && cl_persistent_root
cl_start || exit 1
active=$(cl_locate)
cl_log "broker running on $active"
wait_greeting 20
check "the greeting answers at the floating address" $?
# Faults go in only once the membership has settled.
sleep 3
cl_watch "$CL_DIR/watch" &
watch_pid=$!

case $scenario in
failover)
  t0=$(cl_now_ms)
  cl_kill "$active"
  check "node $active is killed" $?
  wait_greeting 60
  check "the greeting answers again after $(($(cl_now_ms) - t0)) ms" $?
  now=$(cl_locate)
  [[ -n $now && $now != "$active" ]]
  check "the broker runs on another node ($now)" $?
  ;;
partition)
  t0=$(cl_now_ms)
  cl_partition "$active"
  wait_greeting 60
  check "the greeting answers again after $(($(cl_now_ms) - t0)) ms" $?
  now=$(cl_locate)
  [[ -n $now && $now != "$active" ]]
  check "the broker runs on another node ($now)" $?
  fenced_at=$(awk -v n="$active" '$2 == "fenced" && $3 == n {print $1; exit}' "$CL_DIR/fence/log" 2>/dev/null)
  [[ -n $fenced_at ]]
  check "the partitioned node $active was fenced" $?
  # The broker now running elsewhere started after the fencing was done:
  # its start time and the fencer's note, both in seconds since boot.
  fenced_up=$(awk -v n="$active" '$2 == "fenced" && $3 == n {print $4; exit}' "$CL_DIR/fence/log" 2>/dev/null)
  read -r _ ticks < <(cl_node_brokers "$now")
  started_up=$(awk -v s="${ticks:-0}" -v t="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", s / t}')
  [[ -n $fenced_up && -n $ticks ]] && awk -v a="$started_up" -v b="$fenced_up" 'BEGIN {exit !(a >= b)}'
  check "fencing (at ${fenced_up:-never} s) came before the broker started on $now (at $started_up s)" $?
  ;;
hangs)
  # The broker hangs; each time the node daemon has restarted it (a new
  # broker started and answers), it hangs again. Past Retry_count the
  # daemon takes it offline and reports to Pacemaker, which moves it; the
  # fault is gone by then, so it answers on the other node.
  record=$CL_CONFDIR/record
  tq() { cl_on "$active" "$CL_BUILD/cluster/cli/tqcluster" --root "$CL_TQROOT" status mq --json 2>/dev/null; }
  hang() { printf 'hang\n' >"$CL_CONFDIR/fault.new" && mv "$CL_CONFDIR/fault.new" "$CL_CONFDIR/fault"; }
  starts() { grep -c '^started' "$record" 2>/dev/null; }
  hangs=0 restarts=0 state=
  end=$(($(cl_now_ms) + 120000))
  hang
  hangs=1
  seen=$(starts)
  while (($(cl_now_ms) < end)); do
    state=$(tq | jq -r '.state // empty')
    [[ $state == faulted || $(cl_locate) != "$active" ]] && break
    if (($(starts) > seen)); then
      # A local restart: let the new broker come up, then hang it again.
      seen=$(starts)
      restarts=$((restarts + 1))
      rm -f "$CL_CONFDIR/fault"
      for _ in $(seq 1 100); do
        [[ $(tq | jq -r '.state // empty') == online ]] && break
        sleep 0.1
      done
      sleep 1
      hang
      hangs=$((hangs + 1))
    fi
    sleep 0.1
  done
  rm -f "$CL_CONFDIR/fault"
  cl_log "$hangs hangs, $restarts local restarts on $active, then state ${state:-?}"
  retry_count=2
  ((restarts == retry_count))
  check "the node daemon restarted the broker locally Retry_count ($retry_count) times" $?
  wait_greeting 90
  check "the greeting answers again" $?
  now=$(cl_locate)
  [[ -n $now && $now != "$active" ]]
  check "the broker came back on another node ($now)" $?
  cl_on "$active" grep -rqs 'reported to Pacemaker' /run/tqcluster/log
  check "the node daemon logged its report to Pacemaker" $?
  ;;
noexec)
  # A half-done upgrade: on that node only, tqcluster is a file without
  # execute permission.
  cp "$CL_BUILD/cluster/cli/tqcluster" "$CL_DIR/tqcluster.noexec"
  chmod 0644 "$CL_DIR/tqcluster.noexec"
  t0=$(cl_now_ms)
  cl_on "$active" mount --bind "$CL_DIR/tqcluster.noexec" "$CL_BUILD/cluster/cli/tqcluster"
  check "tqcluster is not executable on $active" $?
  wait_greeting 5 # still the broker on $active, until the cluster acts
  end=$(($(cl_now_ms) + 90000))
  while (($(cl_now_ms) < end)); do
    grep -qs " fenced $active " "$CL_DIR/fence/log" && [[ $(cl_locate) != "$active" ]] && break
    sleep 0.2
  done
  grep -qs " fenced $active " "$CL_DIR/fence/log"
  check "$active was fenced after $(($(cl_now_ms) - t0)) ms" $?
  wait_greeting 60
  check "the greeting answers again" $?
  now=$(cl_locate)
  [[ -n $now && $now != "$active" ]]
  check "the broker runs on another node ($now)" $?
  fenced_up=$(awk -v n="$active" '$2 == "fenced" && $3 == n {print $4; exit}' "$CL_DIR/fence/log" 2>/dev/null)
  read -r _ ticks < <(cl_node_brokers "$now")
  started_up=$(awk -v s="${ticks:-0}" -v t="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", s / t}')
  [[ -n $fenced_up && -n $ticks ]] && awk -v a="$started_up" -v b="$fenced_up" 'BEGIN {exit !(a >= b)}'
  check "fencing (at ${fenced_up:-never} s) came before the broker started on $now (at $started_up s)" $?
  ;;
rejoin)
  cl_kill "$active"
  check "node $active crashed" $?
  wait_greeting 60
  check "the greeting answers again" $?
  now=$(cl_locate)
  [[ -n $now && $now != "$active" ]]
  check "the broker runs on another node ($now)" $?
  sleep 2
  before=$(cl_node_brokers "$now")
  [[ -s $CL_DIR/nodes/$active/tqroot/registry.db ]]
  check "$active kept its registry" $?
  cl_rejoin "$active"
  check "$active boots again" $?
  cl_wait_online 90 "${CL_NODES[@]}"
  check "$active rejoined the cluster" $?
  # Its probes run as it joins; give them and any reaction time.
  sleep 10
  after=$(cl_node_brokers "$now")
  [[ -n $before && $before == "$after" ]]
  check "the broker on $now was not restarted (${before:-none} / ${after:-none})" $?
  [[ $(cl_locate) == "$now" ]]
  check "the broker still runs on $now" $?
  [[ $(cl_greeting 1) == "ORVBROKER READY" ]]
  check "the greeting answers" $?
  ;;
esac

sleep 1
kill "$watch_pid" 2>/dev/null
watch_pid=
! cl_watch_overlap "$CL_DIR/watch"
check "no two nodes ran the broker at once ($(wc -l <"$CL_DIR/watch") samples)" $?

if ((failures)); then
  exit 1
fi
cl_log "scenario $scenario passed"
