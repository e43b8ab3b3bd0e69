#!/usr/bin/env bash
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
  "$methods/ovmq_monitor_stop" -R mq1 -G mq-rg -T ORVT.ovmq >/dev/null 2>&1 || true
  "$methods/ovmq_svc_stop" -R mq1 -G mq-rg -T ORVT.ovmq >/dev/null 2>&1 || true
  if [[ -n $daemon_pid ]]; then
    kill "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  rm -rf "$root"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
args=(-R mq1 -G mq-rg -T ORVT.ovmq)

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

"$tq" resource create mq1 -g mq-rg -t ORVT.ovmq \
  -p Network_resources_used=127.0.0.1 -p Port_list="$port/tcp" \
  -p Confdir_list="$confdir" -p Broker_Name=b1 -p Broker_User=admin \
  -p Smooth_shutdown=true -p Probe_timeout=2 -p Thorough_probe_interval=1 \
  -p Start_timeout=60 -p Stop_timeout=20
"$tq" resource show mq1

step "Validate the configuration"
"$methods/ovmq_validate" "${args[@]}" && echo "valid"

step "Start the broker under the process monitor and wait until it answers"
"$methods/ovmq_svc_start" "${args[@]}"
"$tq" status mq1

step "Start the fault monitor; it probes every second"
"$methods/ovmq_monitor_start" "${args[@]}"
# Prints the next n reports of the fault monitor (each at most ~10 s away).
show_reports() {
  local n=$1 tries=$(($1 * 30)) line last
  last=$("$tq" status mq1 | sed -n 's/.*last probe: //p')
  for ((i = 0; i < tries && n > 0; i++)); do
    line=$("$tq" status mq1 | sed -n 's/.*last probe: //p')
    if [[ $line != "$last" ]]; then
      echo "  probe report: $line"
      last=$line
      n=$((n - 1))
    fi
    sleep 0.3
  done
}
show_reports 3

fault=$confdir/fault
step "The broker stops greeting (fault: silent); each cycle now reports 100"
echo silent >"$fault.new" && mv "$fault.new" "$fault"
show_reports 3

step "The broker answers again"
rm -f "$fault"
show_reports 2

step "The broker crashes; the process monitor restarts it"
started=$(grep -c '^started' "$confdir/record")
echo crash >"$fault.new" && mv "$fault.new" "$fault"
for ((i = 0; i < 100; i++)); do
  grep -q '^crash' "$confdir/record" && break
  sleep 0.1
done
rm -f "$fault"
for ((i = 0; i < 100; i++)); do
  (($(grep -c '^started' "$confdir/record") > started)) && break
  sleep 0.1
done
grep -E '^(started|crash)' "$confdir/record" | sed 's/^/  /'
show_reports 2

step "Stop the fault monitor, then the broker (administration command, then SIGKILL)"
"$methods/ovmq_monitor_stop" "${args[@]}"
"$methods/ovmq_svc_stop" "${args[@]}"
"$tq" status mq1
echo "the broker's own record of how it ended:"
grep -E '^(shutdown|signal|exit)' "$confdir/record" | sed 's/^/  /'

step "The framework log (the password appears nowhere)"
tail -n 25 "$root/log/messages"
if grep -rqF "$password" "$root/log" "$root/registry.db"*; then
  echo "password found in the log or the registry" >&2
  exit 1
fi
echo "password not found in the log or the registry"
