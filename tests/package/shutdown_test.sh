#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The unit's stop command against a real daemon: at a stop of the unit while
# the system runs it leaves every resource online; while the system shuts
# down it takes every resource offline, a resource that another depends on
# (storage under brokers) only after that one, and the history says it was
# the system shutdown; without a daemon it starts none.
# shutdown_test.sh STOP_COMMAND TQCLUSTER TQCLUSTERD
set -eu
stop=$1 tq=$2 daemon=$3
tmp=$(mktemp -d)
daemon_pid=
cleanup() {
  if [ -n "$daemon_pid" ]; then
    kill "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
[ -z "${KEEP-}" ] || trap - EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

export TQCLUSTER_ROOT="$tmp/root" TQCLUSTER_CGROUP=off TQCLUSTER_COMMAND="$tq"
# systemctl is-system-running as the test wants it to answer.
mkdir "$tmp/bin" "$tmp/methods"
cat >"$tmp/bin/systemctl" <<SH
#!/bin/sh
[ "\$1" = is-system-running ] && cat "$tmp/system-state"
SH
# Methods that record their calls with the state of the storage resource
# at the time.
for m in start stop; do
  cat >"$tmp/methods/$m" <<SH
#!/bin/sh
while getopts R:G:T: o; do [ "\$o" = R ] && r=\$OPTARG; done
echo "$m \$r store=\$("$tq" status --json | jq -r '.resources[] | select(.name == "store") | .state')" >>"$tmp/calls"
SH
done
chmod +x "$tmp/bin/systemctl" "$tmp/methods/start" "$tmp/methods/stop"
PATH="$tmp/bin:$PATH"
cat >"$tmp/T.rec" <<EOT
[type]
name = T.rec
method_dir = $tmp/methods

[methods]
start = start
stop = stop

[property Resource_dependencies]
class = standard
kind = stringarray
tunable = when_offline
description = resources this one depends on
EOT

"$tq" init >/dev/null
"$tq" type add "$tmp/T.rec" >/dev/null
"$tq" type add "$(dirname "$0")/../../cluster/types/ORVT.Volwarden" >/dev/null
"$tq" resource create store -g g -t ORVT.Volwarden >/dev/null
for r in app1 app2; do
  "$tq" resource create "$r" -g g -t T.rec -p Resource_dependencies=store >/dev/null
done
"$tq" resource create lone -g g -t T.rec >/dev/null
"$daemon" 2>"$tmp/daemon.err" &
daemon_pid=$!
i=0
until [ -S "$TQCLUSTER_ROOT/run/tqclusterd.sock" ]; do
  i=$((i + 1))
  [ "$i" -lt 200 ] || fail "the daemon does not serve: $(cat "$tmp/daemon.err")"
  sleep 0.05
done
for r in store app1 app2 lone; do "$tq" resource online "$r" >/dev/null; done
states() { "$tq" status --json | jq -r '[.resources[] | "\(.name)=\(.state)"] | join(" ")'; }
all_online="app1=online app2=online lone=online store=online"
[ "$(states)" = "$all_online" ] || fail "not online: $(states)"
: >"$tmp/calls"

# A restart or stop of the unit while the system runs.
echo running >"$tmp/system-state"
MAINPID=$daemon_pid "$stop" || fail "stop command failed while running"
[ "$(states)" = "$all_online" ] || fail "a stop of the unit took resources offline: $(states)"
TQCLUSTER_STOP_RESOURCES=never MAINPID=$daemon_pid "$stop"
[ "$(states)" = "$all_online" ] || fail "=never took resources offline: $(states)"

# No daemon: nothing is started on demand.
echo stopping >"$tmp/system-state"
MAINPID="" "$stop" 2>"$tmp/err" || fail "stop command failed without a daemon"
grep -q "does not run" "$tmp/err" || fail "no word about the missing daemon"
[ ! -s "$tmp/calls" ] || fail "methods ran without a daemon: $(cat "$tmp/calls")"

# Shutdown: everything offline, store last.
MAINPID=$daemon_pid "$stop" || fail "stop command failed at shutdown"
[ "$(states)" = "app1=offline app2=offline lone=offline store=offline" ] ||
  fail "not offline after the shutdown stop: $(states)"
[ "$(sort "$tmp/calls" | tr '\n' ' ')" = "stop app1 store=online stop app2 store=online stop lone store=online " ] ||
  fail "stops: $(cat "$tmp/calls")"
# The history says why, in the operator's terms.
for r in app1 store; do
  "$tq" history "$r" | grep -q "  $r  state  online -> stopping: offline by the system shutdown\$" ||
    fail "no shutdown in the history of $r: $("$tq" history "$r")"
done

# TQCLUSTER_STOP_RESOURCES=always while the system runs: the stop of the
# service, not the operator's.
"$tq" resource online lone >/dev/null
echo running >"$tmp/system-state"
TQCLUSTER_STOP_RESOURCES=always MAINPID=$daemon_pid "$stop" || fail "stop command failed with =always"
[ "$(states)" = "app1=offline app2=offline lone=offline store=offline" ] || fail "=always left: $(states)"
"$tq" history lone | grep -q "  lone  state  online -> stopping: offline by the stop of the service\$" ||
  fail "no stop of the service in the history of lone: $("$tq" history lone)"
echo "shutdown stop test passed"
