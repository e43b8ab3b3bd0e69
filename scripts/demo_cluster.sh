#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The demo proper, run inside the private mount namespace in which
# /usr/bin/orvbrokerd and /usr/bin/orvcmd are the stand-in broker.
#   demo_cluster.sh BUILD_DIR TYPES_DIR
set -euo pipefail
build=$1
types=$2
methods=$build/methods
tq=$build/cluster/cli/tqcluster

root=$(mktemp -d /tmp/ovmq-demo.XXXXXX)
export TQCLUSTER_ROOT=$root
daemon_pid=
cleanup() {
  "$tq" resource offline mq1 >/dev/null 2>&1 || true
  if [[ -n $daemon_pid ]]; then
    kill "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  rm -rf "$root"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
# The resource's state and why, from the status JSON.
state() { "$tq" status mq1 --json | jq -r '.state // (if .status == 0 then "online" else "status \(.status)" end)'; }
# Waits at most $2 seconds for state $1.
wait_state() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    [[ $(state) == "$1" ]] && return 0
    sleep 0.1
  done
  echo "  (still $(state) after $2 s)"
  return 1
}
# The newest "started pid=" of the stand-in's record.
broker_pid() { sed -n 's/^started pid=//p' "$confdir/record" | tail -n 1; }
fault=
set_fault() { printf '%s\n' "$@" >"$fault.new" && mv "$fault.new" "$fault"; }
# Waits at most 60 s for a process to end.
wait_gone() {
  local i
  [[ -n $1 ]] || return 0
  for ((i = 0; i < 600; i++)); do
    [[ -d /proc/$1 ]] || return 0
    sleep 0.1
  done
  return 1
}
# New framework log lines of mq1 from the fault monitor and the daemon.
log_from=0
show_log() {
  "$tq" log mq1 | tail -n +"$((log_from + 1))" | grep -E "$1" | sed 's/^/  /' || true
  log_from=$("$tq" log mq1 | wc -l)
}
# The status table of mq1 and its exit status, which says the state as
# `systemctl is-active` does (0 online, 3 offline, 5 faulted, ...).
show_status() {
  local rc=0
  "$tq" status mq1 || rc=$?
  echo "  (exit status $rc)"
}
has_recovery=false
"$tq" resource --help | grep -qE '^ +clear ' && has_recovery=true

step "A cluster root, the broker's resource type and the node daemon"
"$tq" init
"$tq" type add "$types/ORVT.ovmq" --method-dir "$methods"
"$build/cluster/daemon/tqclusterd" --root "$root" 2>>"$root/log/tqclusterd.log" &
daemon_pid=$!
for ((i = 0; i < 100; i++)); do
  [[ -S $root/run/tqclusterd.sock ]] && break
  sleep 0.05
done

step "A broker instance for the stand-in: configuration and password file"
home=$root/var/mq
confdir=$home/instances/b1
fault=$confdir/fault
mkdir -p "$confdir/props"
port=$((20000 + RANDOM % 20000))
password="demo-secret-$RANDOM$RANDOM"
cat >"$confdir/props/config.properties" <<PROPS
listen.host=127.0.0.1
listen.port=$port
admin.user=admin
admin.password=$password
PROPS
printf 'Password %s\n' "$password" >"$confdir/tqovmqconfig"
chmod 0600 "$confdir/tqovmqconfig"
echo "variable-data home $home, instance b1, port $port"

props=(-p Network_resources_used=127.0.0.1 -p Port_list="$port/tcp"
  -p Broker_Name=b1 -p Broker_User=admin -p Smooth_shutdown=false
  -p Probe_timeout=2 -p Thorough_probe_interval=1 -p Retry_count=2
  -p Retry_interval=60 -p Start_timeout=60 -p Stop_timeout=10)

step "Creating the resource runs the validate method first: a bad value changes nothing"
"$tq" resource create mq1 -g mq-rg -t ORVT.ovmq "${props[@]}" -p Confdir_list=instances/b1 ||
  echo "(refused, exit $?)"
"$tq" resource create mq1 -g mq-rg -t ORVT.ovmq "${props[@]}" -p Confdir_list="$confdir"

step "Online: validate, start (the broker listens 3 s late), fault monitor"
set_fault "slow-start 3000"
"$tq" resource online mq1
rm -f "$fault"
grep -E '^(started|slow-start|ready)' "$confdir/record" | sed 's/^/  /'
show_status
log_from=$("$tq" log mq1 | wc -l)

# One hang: the broker turns silent; once the daemon has stopped it (or
# given up on it) the fault is lifted so that a restarted broker greets.
hang() {
  local old
  old=$(broker_pid)
  set_fault silent
  wait_gone "$old"
  rm -f "$fault"
  echo "  broker $old stopped by the node daemon"
}

step "The broker hangs (it keeps its socket, greets no more)"
if $has_recovery; then
  hang
  wait_state online 30 || true
  show_log "ovmq_probe|tqclusterd"
  echo "  broker now $(broker_pid), state $(state)"

  step "It hangs again and again: past Retry_count (2) recoveries it is faulted"
  hang
  wait_state online 30 || true
  show_log "tqclusterd"
  hang
  wait_state faulted 30 || true
  show_log "tqclusterd"
  show_status
  echo "  listening on $port: $(ss -Hltn "sport = :$port" | wc -l) sockets"

  step "Clear it, and bring it online again"
  "$tq" resource clear mq1
  "$tq" resource online mq1
else
  set_fault silent
  sleep 4
  show_log "ovmq_probe"
  echo "  (this build does not recover by itself: recovery, faulted and clear skipped)"
  rm -f "$fault"
fi
show_status

step "The broker crashes (SIGKILL); the process monitor restarts it"
old=$(broker_pid)
kill -KILL "$old"
wait_gone "$old"
for ((i = 0; i < 100; i++)); do
  [[ $(broker_pid) != "$old" ]] && break
  sleep 0.1
done
echo "  broker $old killed, broker $(broker_pid) started in its place"
show_status

step "Offline: fault monitor, then the broker"
"$tq" resource offline mq1
show_status

if [[ -e $root/metrics/tqcluster.prom ]]; then
  step "The metrics file for node_exporter's textfile collector"
  grep -v '^#' "$root/metrics/tqcluster.prom" | grep -v ' 0$' | sed 's/^/  /'
fi

step "The framework log of mq1, last lines (the password appears nowhere)"
"$tq" log -n 15 mq1
if grep -rqF "$password" "$root/log" "$root/registry.db"*; then
  echo "password found in the log or the registry" >&2
  exit 1
fi
echo "password not found in the log or the registry"
