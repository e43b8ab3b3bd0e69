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
#   hangs      the broker hangs past Retry_count: the deep monitor leaves
#              the local recoveries to the node daemon; past them Pacemaker
#              learns of it once and brings the broker back on another node
#   noexec     tqcluster becomes unexecutable on the node running the
#              broker: the agent cannot tell, so monitor and stop fail and
#              that node is fenced before the broker starts elsewhere
#   rejoin     the cluster root on persistent storage: the node running the
#              broker crashes and boots again with a registry that still
#              says online; its probe finds nothing running and the broker
#              on the surviving node is not restarted
#   slowcrash  the broker crashes and its restart is slow to listen: the
#              node daemon waits Start_timeout for it and Pacemaker does
#              nothing meanwhile
#   frozen     tqclusterd is stopped (SIGSTOP) beyond the monitor's
#              timeout: the healthy broker is not moved
#   noinstance the instance directory is missing on the node Pacemaker
#              prefers: the start there fails as not installed on that
#              node only, and the broker runs on a node that has it
#   unmanage   tqcluster refuses to unmanage a resource Pacemaker manages;
#              the guide's maintenance example, in its order, moves nothing
#   fulldisk   the cluster root's file system full, the broker and its
#              fault monitor restarted by the process monitor without
#              their state written, then tqclusterd killed: never two
#              brokers, and the broker answers again
#   guide-crm, guide-pcs
#              the resources configured with the guide's crm shell or pcs
#              commands on a running cluster: address, broker and storage
#              stand-in never run apart, and the broker answers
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
case $scenario in
failover | partition | hangs | noexec | rejoin | slowcrash | frozen | noinstance | unmanage | fulldisk) ;;
guide-crm | guide-pcs)
  tool=${scenario#guide-}
  command -v "$tool" >/dev/null || { echo "cluster_test: $tool is not installed" >&2; exit 2; }
  ;;
*) echo "unknown scenario $scenario" >&2; exit 64 ;;
esac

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
    for n in "${CL_NODES[@]}"; do
      cl_alive "$n" || continue
      echo "---- $n: node daemon log (last lines)"
      cl_on "$n" tail -n 15 "$CL_TQROOT/log/tqclusterd.log" 2>/dev/null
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
[[ $scenario == fulldisk ]] && cl_small_root
[[ $scenario == guide-* ]] && cl_no_group
if [[ $scenario == guide-* ]]; then
  cl_start_nodes || exit 1
  sleep 3
  # The guide's commands, copied from the page, with this cluster's values:
  # a Dummy stands in for the storage, and the agent takes the test's paths
  # and short limits.
  guide=$(awk -v t="$tool" '$0 == "<!-- guide:" t " -->" {f = 1; next} f && /^```sh$/ {next} f && /^```$/ {exit} f' \
    "$CL_SRC/docs/operations.md")
  [[ -n $guide ]] || { cl_log "no $tool block in the guide"; exit 1; }
  extra="root=$CL_TQROOT tqcluster=$CL_BUILD/cluster/cli/tqcluster type_file=$CL_SRC/cluster/types/ORVT.ovmq"
  extra+=" method_dir=$CL_BUILD/methods smooth_shutdown=TRUE broker_user=admin thorough_probe_interval=1"
  extra+=" probe_timeout=1 start_timeout=8 stop_timeout=6 validate_timeout=10 monitor_start_timeout=10"
  extra+=" monitor_stop_timeout=10"
  guide=$(sed -e "s|192\.0\.2\.10\b|$CL_VIP|g" -e "s|/srv/mq/instances/b1|$CL_CONFDIR|g" \
    -e "s|root=/var/lib/tqcluster|$extra|" \
    -e "s|ocf:heartbeat:Filesystem|ocf:pacemaker:Dummy|" \
    -e "s|device=/dev/vg0/mq directory=/srv/mq fstype=xfs|fake=mq|" \
    -e "s|start timeout=960s|start timeout=60s|; s|stop timeout=660s|stop timeout=60s|" <<<"$guide")
  printf '%s\n' "$guide" >"$CL_DIR/guide.sh"
  cl_log "running the guide's $tool commands"
  placement() { # the nodes of storage, address and broker, in that order
    local r
    for r in mq-fs mq-ip mq1; do printf '%s ' "$(cl_locate "$r")"; done
  }
  : >"$CL_DIR/placement"
  (for ((i = 0; i < 1500; i++)); do placement; echo; sleep 0.2; done >>"$CL_DIR/placement") &
  place_pid=$!
  cl_on node1 bash -e "$CL_DIR/guide.sh" >"$CL_DIR/guide.out" 2>&1
  check "the guide's $tool commands ran" $?
  [[ -s $CL_DIR/guide.out ]] && sed 's/^/     | /' "$CL_DIR/guide.out" | tail -n 5
  cl_wait_running 60 mq1
  check "the broker runs" $?
  wait_greeting 20
  check "the greeting answers at the floating address" $?
  kill "$place_pid" 2>/dev/null
  wait "$place_pid" 2>/dev/null
  # Every sample: what runs, runs on one node.
  split=$(awk '{delete u; n = 0; for (i = 1; i <= NF; i++) if (!($i in u)) {u[$i] = 1; n++}} n > 1' \
    "$CL_DIR/placement" | head -n 3)
  [[ -z $split ]]
  check "storage, address and broker never ran apart ($(wc -l <"$CL_DIR/placement") samples${split:+: $split})" $?
  set -- "$(placement)"
  cl_log "placed: $1"
  if ((failures)); then exit 1; fi
  cl_log "scenario $scenario passed"
  exit 0
fi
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
  tq() { cl_in "$active" "$CL_BUILD/cluster/cli/tqcluster" --root "$CL_TQROOT" status mq --json 2>/dev/null; }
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
  cl_on "$active" grep -rhs 'reported to Pacemaker' /run/tqcluster/log | tail -n 1 | sed 's/^/     | /'
  # Pacemaker learnt of the event once: its monitor or the daemon's report.
  fc=$(cl_failcount "$active")
  [[ $fc == 1 ]]
  check "Pacemaker counted one failure on $active (fail count ${fc:-none})" $?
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
slowcrash)
  # The restarted broker listens only after 5 s; Start_timeout is 8 s.
  printf 'slow-start 5000\n' >"$CL_CONFDIR/fault"
  before=$(cl_node_pids "$active" orvbrokerd)
  t0=$(cl_now_ms)
  # shellcheck disable=SC2086 # one word per pid
  cl_in "$active" kill -KILL $before
  wait_greeting 15
  check "the greeting answers again after $(($(cl_now_ms) - t0)) ms" $?
  rm -f "$CL_CONFDIR/fault"
  after=$(cl_node_pids "$active" orvbrokerd)
  [[ -n $after && $after != "$before" ]]
  check "the process monitor restarted the broker on $active ($before -> $after)" $?
  [[ $(cl_locate) == "$active" ]]
  check "the broker still runs on $active" $?
  expect_fc=$(cl_failcount "$active")
  [[ ${expect_fc:-0} == 0 ]]
  check "Pacemaker recorded no failure (fail count ${expect_fc:-0})" $?
  ! grep -qs "Result of stop operation for mq on $active" "$CL_DIR/nodes/$active/var/log/pacemaker/pacemaker.log"
  check "Pacemaker did not stop the broker" $?
  ;;
frozen)
  daemon=$(cl_node_pids "$active" tqclusterd)
  broker=$(cl_node_brokers "$active")
  cl_in "$active" kill -STOP "$daemon"
  check "tqclusterd ($daemon) is stopped on $active" $?
  # Past the monitor's 20 s timeout: each monitor answers from the saved
  # state within the agent's own limit.
  t0=$(cl_now_ms) moved=
  while (($(cl_now_ms) - t0 < 26000)); do
    where=$(cl_locate)
    [[ -n $where && $where != "$active" ]] && { moved=$(($(cl_now_ms) - t0)); break; }
    fc=$(cl_failcount "$active")
    [[ ${fc:-0} != 0 ]] && { moved=$(($(cl_now_ms) - t0)); break; }
    sleep 0.5
  done
  [[ -z $moved ]]
  check "the healthy broker was not moved or failed in 26 s${moved:+ (acted after $moved ms)}" $?
  [[ $(cl_node_brokers "$active") == "$broker" ]]
  check "the same broker runs on $active" $?
  grep -qs " fenced $active " "$CL_DIR/fence/log"
  check "$active was not fenced" $((!$?))
  cl_in "$active" kill -CONT "$daemon"
  wait_greeting 5
  check "the greeting answers" $?
  ;;
noinstance)
  # The instance's storage is not on one of the other nodes; Pacemaker is
  # then told to prefer that node over the group's stickiness (its members'
  # and the Dummy's).
  target=$(cl_other "$active")
  mkdir -p "$CL_DIR/nostorage"
  cl_on "$target" mount --bind "$CL_DIR/nostorage" "$CL_VARHOME"
  check "the instance is not on $target" $?
  cl_on "$target" cibadmin -C -o constraints -X \
    "<rsc_location id=\"prefer-$target\" rsc=\"mq-group\" node=\"$target\" score=\"1000\"/>"
  check "mq-group prefers $target" $?
  log=$CL_DIR/nodes/$target/var/log/pacemaker/pacemaker.log
  end=$(($(cl_now_ms) + 60000))
  while (($(cl_now_ms) < end)); do
    grep -qs "Result of start operation for mq on $target: not installed" "$log" && break
    sleep 0.2
  done
  grep -qs "Result of start operation for mq on $target: not installed" "$log"
  check "the start on $target failed as not installed" $?
  wait_greeting 60
  check "the greeting answers again" $?
  now=$(cl_locate)
  [[ -n $now && $now != "$target" ]]
  check "the broker runs on a node that has the instance (${now:-none})" $?
  ! grep -qs "restarting anywhere" "${CL_DIR}"/nodes/*/var/log/pacemaker/pacemaker.log
  check "no node banned it everywhere" $?
  ;;
unmanage)
  tqa() { cl_in "$active" "$CL_BUILD/cluster/cli/tqcluster" --root "$CL_TQROOT" "$@"; }
  out=$(tqa resource unmanage mq 2>&1)
  rc=$?
  ((rc != 0)) && grep -q "crm_resource --resource mq --meta --set-parameter is-managed" <<<"$out"
  check "tqcluster refuses to unmanage mq and names Pacemaker's command (rc $rc)" $?
  [[ $(tqa status mq --json | jq -r .unmanaged) == false ]]
  check "the refusal changed nothing" $?
  # The guide's maintenance example, in its order.
  via=$(cl_other "$active")
  cl_on "$via" crm_resource --resource mq --meta --set-parameter is-managed --parameter-value false >/dev/null
  check "Pacemaker leaves mq alone" $?
  tqa resource unmanage --force mq >/dev/null
  check "the node daemon leaves mq alone" $?
  before=$(cl_node_brokers "$active")
  # The work: the broker killed by hand; nobody restarts it.
  # shellcheck disable=SC2046 # one word per pid
  cl_in "$active" kill -KILL $(cl_node_pids "$active" orvbrokerd)
  sleep 6
  [[ -z $(cl_broker_nodes) ]]
  check "the killed broker is left down meanwhile" $?
  # Hand it back: the node daemon recovers the broker, Pacemaker forgets
  # what its monitor saw, and then takes the resource back.
  tqa resource manage --force mq >/dev/null
  wait_greeting 30
  check "the node daemon brought the broker back" $?
  back=$(cl_node_brokers "$active")
  cl_on "$via" crm_resource --resource mq --cleanup >/dev/null
  end=$(($(cl_now_ms) + 20000))
  while (($(cl_now_ms) < end)); do
    fc=$(cl_failcount "$active")
    [[ ${fc:-0} == 0 ]] && break
    sleep 0.3
  done
  sleep 3
  cl_on "$via" crm_resource --resource mq --meta --delete-parameter is-managed >/dev/null
  check "Pacemaker manages mq again" $?
  sleep 8
  [[ $(cl_locate) == "$active" && $(cl_node_brokers "$active") == "$back" ]]
  check "nothing moved or restarted the broker after the hand-back ($back / $(cl_node_brokers "$active"))" $?
  grep -qs " fenced " "$CL_DIR/fence/log"
  check "no node was fenced" $((!$?))
  ;;
fulldisk)
  fill() { cl_in "$active" dd if=/dev/zero of="$CL_TQROOT/fill.$1" bs=4k >/dev/null 2>&1; }
  fill 0
  # Space freed later (a registry checkpoint, a removed temporary file) is
  # taken again at once, so that no state file fits in it.
  (for i in $(seq 300); do
    fill "$i"
    sleep 0.1
  done) &
  refill_pid=$!
  sleep 0.5
  # The process state files (not .tmp), as the agent finds them.
  # shellcheck disable=SC2016 # expanded by the node's shell
  saved() { cl_in "$active" bash -c 'cat "$1"/run/pmf/*[!p] 2>/dev/null | cksum' _ "$CL_TQROOT"; }
  saved_before=$(saved)
  before=$(cl_node_pids "$active" orvbrokerd)
  # shellcheck disable=SC2046,SC2086 # one word per pid
  cl_in "$active" kill -KILL $before $(cl_node_pids "$active" ovmq_probe)
  end=$(($(cl_now_ms) + 15000))
  while (($(cl_now_ms) < end)); do
    now_pids=$(cl_node_pids "$active" orvbrokerd)
    [[ -n $now_pids && $now_pids != "$before" ]] && break
    sleep 0.1
  done
  [[ -n $now_pids && $now_pids != "$before" ]]
  check "the process monitor restarted the broker on the full file system" $?
  [[ $(saved) == "$saved_before" ]]
  check "the process state on disk still names the old processes" $?
  kill "$refill_pid" 2>/dev/null
  wait "$refill_pid" 2>/dev/null
  cl_in "$active" kill -KILL "$(cl_node_pids "$active" tqclusterd)"
  check "tqclusterd is killed on $active" $?
  t0=$(cl_now_ms)
  # Pacemaker acts on what the monitor answers; whatever it does, the
  # watcher checks that no two brokers ever ran.
  end=$(($(cl_now_ms) + 60000))
  while (($(cl_now_ms) < end)); do
    where=$(cl_locate)
    [[ -n $where && $where != "$active" ]] && break
    grep -qs " fenced $active " "$CL_DIR/fence/log" && [[ -n $where ]] && break
    sleep 0.3
  done
  wait_greeting 60
  check "the greeting answers again after $(($(cl_now_ms) - t0)) ms (broker on $(cl_locate))" $?
  grep -hE "Result of (monitor|stop) operation for mq on $active" \
    "$CL_DIR/nodes/$active/var/log/pacemaker/pacemaker.log" 2>/dev/null | tail -n 3 | sed 's/^/     | /'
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
