#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# agent_test.sh BUILD_DIR SOURCE_DIR [GROUP...]
#
# The OCF agent against the real node daemon, method programs and stand-in
# broker: meta-data, validate-all, start/monitor/stop, hostile parameter
# values, ocf-tester and crm_resource without a cluster. Runs inside
# tests/e2e/in_namespace.sh (the stand-ins at /usr/bin) and re-executes
# itself in a private PID, mount and network namespace, so every process
# it starts (the node daemon among them) ends when it does. GROUPs pick test groups
# (default: all). Exit 0 when every check passed, 1 otherwise, 2 when it
# cannot run here.
set -u

if [[ ${OVMQ_OCF_TEST_INNER-} != 1 ]]; then
  if [[ $(id -u) != 0 || ${OVMQ_IN_NAMESPACE-} != 1 ]]; then
    echo "agent_test: needs root inside tests/e2e/in_namespace.sh" >&2
    exit 2
  fi
  for p in ocf-tester crm_resource xmllint jq sqlite3; do
    command -v "$p" >/dev/null || { echo "agent_test: $p is not installed" >&2; exit 2; }
  done
  # Its own network namespace too: groups run side by side, each with its
  # broker on the same loopback port.
  OVMQ_OCF_TEST_INNER=1 exec unshare --pid --fork --mount-proc --mount --propagation private \
    --net -- bash "$0" "$@"
fi
ip link set lo up || { echo "agent_test: cannot bring up loopback" >&2; exit 2; }

build=$(cd "$1" && pwd -P)
src=$(cd "$2" && pwd -P)
shift 2
groups=("$@")
agent=$build/cluster/ocf/ovmq
tqcluster=$build/cluster/cli/tqcluster
tmp=$(mktemp -d /tmp/ovmq-ocf.XXXXXX)
root=$tmp/root

# The daemon's cgroup subtree is named after the root (FNV-1a of the path,
# as the daemon does); it is removed with the root at the end.
cgroup_id() {
  local s=$1 h=1469598103934665603 i c
  for ((i = 0; i < ${#s}; i++)); do
    printf -v c '%d' "'${s:i:1}"
    h=$(((h ^ c) * 1099511628211))
  done
  printf '%016x' "$h"
}
cleanup() {
  local cg
  cg=/sys/fs/cgroup/tqcluster/$(cgroup_id "$root")
  # Everything else ends with this PID namespace; its cgroups stay behind.
  kill -KILL -1 2>/dev/null
  sleep 0.2
  [[ -d $cg ]] && find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
pass() { printf 'ok   %s\n' "$1"; }
fail() { printf 'FAIL %s\n' "$1"; failures=$((failures + 1)); }
verdict() { # NAME STATUS: passed when STATUS is 0
  if [[ $2 == 0 ]]; then pass "$1"; else fail "$1"; fi
}
expect() { # NAME EXPECTED ACTUAL
  if [[ $2 == "$3" ]]; then pass "$1"; else fail "$1: expected $2, got $3"; fi
}
want() { # GROUP: whether to run it
  ((${#groups[@]} == 0)) && return 0
  local g
  for g in "${groups[@]}"; do [[ $g == "$1" ]] && return 0; done
  return 1
}

# A broker instance on loopback: VARHOME/instances/b1 with its
# configuration and the administrator's password file.
port=7676
varhome=$tmp/var
confdir=$varhome/instances/b1
mkdir -p "$confdir/props"
printf 'listen.host=127.0.0.1\nlisten.port=%s\nadmin.user=admin\nadmin.password=s3cret\n' "$port" \
  >"$confdir/props/config.properties"
printf 'Password s3cret\n' >"$confdir/tqovmqconfig"
chmod 0400 "$confdir/props/config.properties"
chmod 0600 "$confdir/tqovmqconfig"

# The parameters of a valid resource; rows of a test add or replace some.
base=(
  OCF_RESKEY_root="$root" OCF_RESKEY_tqcluster="$tqcluster"
  OCF_RESKEY_type_file="$src/cluster/types/ORVT.ovmq" OCF_RESKEY_method_dir="$build/methods"
  OCF_RESKEY_confdir_list="$confdir" OCF_RESKEY_broker_name=b1
  OCF_RESKEY_network_resources_used=127.0.0.1 OCF_RESKEY_port_list="$port/tcp"
  OCF_RESKEY_smooth_shutdown=TRUE OCF_RESKEY_broker_user=admin
  OCF_RESKEY_thorough_probe_interval=1 OCF_RESKEY_probe_timeout=2
  OCF_RESKEY_start_timeout=20 OCF_RESKEY_stop_timeout=20
)

# agent ACTION [NAME=VALUE...]: the agent's exit status. The inherited
# environment carries settings the agent must ignore. Without
# OCF_RESKEY_CRM_meta_interval a monitor is a probe, as Pacemaker runs it.
agent() {
  local action=$1
  shift
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin OCF_ROOT=/usr/lib/ocf OCF_RESOURCE_INSTANCE=mq \
    TQCLUSTER_ROOT="$tmp/wrong-root" TQCLUSTERD=/bin/false LC_ALL=C.UTF-8 \
    "${base[@]}" "$@" "$agent" "$action" >"$tmp/agent.out" 2>&1
}
greeting() { # HOST PORT: the first line the broker sends, within 2 s
  # shellcheck disable=SC2016 # expanded by the inner shell
  timeout 2 bash -c 'exec 3<>"/dev/tcp/$1/$2" && head -n 1 <&3' _ "$1" "$2" 2>/dev/null
}
broker_pids() { # stand-in brokers alive in this PID namespace
  local d
  for d in /proc/[0-9]*; do
    [[ $(cat "$d/comm" 2>/dev/null) == orvbrokerd ]] || continue
    grep -q '^State:.*Z' "$d/status" 2>/dev/null || echo "${d#/proc/}"
  done
}
prop() { # NAME: the stored property as JSON text
  env -i "$tqcluster" --root "$root" resource show mq --json | jq -c ".properties.$1"
}

if want metadata; then
  md=$tmp/meta.xml
  agent meta-data
  expect "meta-data exits 0" 0 $?
  cp "$tmp/agent.out" "$md"
  grep -q '<!DOCTYPE resource-agent SYSTEM "ra-api-1.dtd">' "$md"
  verdict "meta-data has the DOCTYPE line" $?
  xmllint --noout --dtdvalid /usr/share/resource-agents/ra-api-1.dtd "$md" 2>"$tmp/xmllint.err"
  verdict "meta-data is valid against the OCF DTD" $?
  sed 's/^/     | /' "$tmp/xmllint.err"
  # Every property of the type file is a parameter with a type, the
  # type's default, and both descriptions.
  while read -r prop; do
    p=${prop,,}
    q="/resource-agent/parameters/parameter[@name='$p']"
    n=$(xmllint --xpath "count($q/content[@type])+count($q/shortdesc[normalize-space()])+count($q/longdesc[normalize-space()])" "$md")
    expect "parameter $p has a type and both descriptions" 3 "$n"
    want_default=$(awk -v s="[property $prop]" '$0 == s {f = 1; next} /^\[/ {f = 0}
      f && $1 == "default" {print $3}' "$src/cluster/types/ORVT.ovmq")
    got_default=$(xmllint --xpath "string($q/content/@default)" "$md")
    expect "parameter $p defaults to the type's default" "${want_default^^}" "${got_default^^}"
  done < <(sed -n 's/^\[property \(.*\)\]$/\1/p' "$src/cluster/types/ORVT.ovmq")
  # Action timeouts cover the limits of the methods each action runs, at
  # their defaults: start runs validate, start and monitor start.
  limit() { awk -v s="[property $1]" '$0 == s {f = 1; next} /^\[/ {f = 0}
    f && $1 == "default" {print $3}' "$src/cluster/types/ORVT.ovmq"; }
  t_start=$(xmllint --xpath "string(//action[@name='start']/@timeout)" "$md")
  t_stop=$(xmllint --xpath "string(//action[@name='stop']/@timeout)" "$md")
  t_validate=$(xmllint --xpath "string(//action[@name='validate-all']/@timeout)" "$md")
  (( ${t_start%s} >= $(limit Validate_timeout) + $(limit Start_timeout) + $(limit Monitor_start_timeout) ))
  verdict "start timeout covers its methods" $?
  (( ${t_stop%s} >= $(limit Monitor_stop_timeout) + $(limit Stop_timeout) ))
  verdict "stop timeout covers its methods" $?
  (( ${t_validate%s} >= $(limit Validate_timeout) ))
  verdict "validate-all timeout covers its method" $?
  n=$(xmllint --xpath "count(//parameter[@required='1']/content[@default])" "$md")
  expect "required parameters have no default" 0 "$n"
  # Callers that speak OCF 1.1 (Pacemaker) get reloadable parameters and
  # reload-agent; the 1.1 DTD is the 1.0 one with those two additions.
  agent meta-data OCF_RA_VERSION_MAJOR=1 OCF_RA_VERSION_MINOR=1
  cp "$tmp/agent.out" "$tmp/meta11.xml"
  sed -e 's/unique  (1|0)   "0">/unique (1|0) "0" reloadable (1|0) "0">/' \
    -e 's/|validate-all)/|validate-all|reload-agent)/' \
    /usr/share/resource-agents/ra-api-1.dtd >"$tmp/ra-api-1.1.dtd"
  xmllint --noout --dtdvalid "$tmp/ra-api-1.1.dtd" "$tmp/meta11.xml" 2>"$tmp/xmllint.err"
  verdict "OCF 1.1 meta-data is valid" $?
  sed 's/^/     | /' "$tmp/xmllint.err"
  # Reloadable: exactly the properties that may change while it runs.
  want=$(awk '/^\[property /{if (p != "" && t == "") print tolower(p); p = substr($2, 1, length($2) - 1); t = ""}
    /^tunable/ {t = $3} END {if (p != "" && t == "") print tolower(p)}' "$src/cluster/types/ORVT.ovmq" | sort | tr '\n' ' ')
  got=$(xmllint --xpath "//parameter[@reloadable='1']/@name" "$tmp/meta11.xml" | sed 's/.*name="\(.*\)"/\1/' | sort | tr '\n' ' ')
  expect "reloadable parameters are those tunable at any time" "$want" "$got"
  xmllint --xpath "count(//action[@name='reload-agent'])" "$tmp/meta11.xml" | grep -qx 1
  verdict "OCF 1.1 meta-data offers reload-agent" $?
fi

if want validate; then
  # Settings and the code validate-all gives them (0 ok, 5 not installed
  # on this node, such as instance files on storage mounted elsewhere,
  # 6 not configured: wrong on every node).
  mkdir -p "$tmp/var/instances/empty"
  while IFS='|' read -r code name settings; do
    [[ -z $code || $code == \#* ]] && continue
    read -r -a extra <<<"$settings"
    for i in "${!extra[@]}"; do extra[i]=${extra[i]//@TMP@/$tmp}; done
    agent validate-all "${extra[@]}"
    rc=$?
    expect "validate-all: $name" "$code" "$rc"
    [[ $rc == "$code" ]] || sed 's/^/     | /' "$tmp/agent.out"
  done <<'EOF'
0|a valid configuration|
0|without smooth shutdown, no user needed|OCF_RESKEY_smooth_shutdown=FALSE OCF_RESKEY_broker_user=
6|an unknown broker name|OCF_RESKEY_broker_name=b2
6|a relative configuration directory|OCF_RESKEY_confdir_list=instances/b1
5|an instance directory not on this node|OCF_RESKEY_confdir_list=@TMP@/var/instances/none
5|an instance directory without its configuration here|OCF_RESKEY_confdir_list=@TMP@/var/instances/empty
6|no port|OCF_RESKEY_port_list=
6|a port that is not a port|OCF_RESKEY_port_list=http/tcp
6|no broker address|OCF_RESKEY_network_resources_used=
6|a retry count that is not a number|OCF_RESKEY_retry_count=two
6|a probe timeout below its minimum|OCF_RESKEY_probe_timeout=0
6|a boolean that is not one|OCF_RESKEY_smooth_shutdown=maybe
6|smooth shutdown without a user|OCF_RESKEY_broker_user=
6|a group name the node refuses|OCF_RESKEY_group=mq/rg
6|a relative cluster root|OCF_RESKEY_root=var/lib/tqcluster
6|a resource name the node refuses|OCF_RESOURCE_INSTANCE=mq:0
6|tqcluster given without its path|OCF_RESKEY_tqcluster=tqcluster
5|no tqcluster at the path given|OCF_RESKEY_tqcluster=@TMP@/none/tqcluster
5|no method programs|OCF_RESKEY_method_dir=@TMP@/none
5|no type file for a fresh node|OCF_RESKEY_type_file=@TMP@/none/ORVT.ovmq OCF_RESKEY_root=@TMP@/root2
EOF
  grep -q 'Nonexistent Broker_name' < <(agent validate-all OCF_RESKEY_broker_name=b2; cat "$tmp/agent.out")
  verdict "validate-all shows the method's own reason" $?
  [[ ! -e $root && ! -e $tmp/root2 ]]
  verdict "validate-all created no root and no registry" $?
  # An existing registry is read, not written.
  agent start >/dev/null
  agent stop >/dev/null
  sum_before=$(sqlite3 "$root/registry.db" .dump | md5sum)
  agent validate-all
  expect "validate-all on a node that knows the resource" 0 $?
  agent validate-all OCF_RESKEY_broker_name=b2
  expect "validate-all refuses there too" 6 $?
  expect "validate-all left the registry as it was" "$sum_before" "$(sqlite3 "$root/registry.db" .dump | md5sum)"
  # The validate program passes the daemon's ownership and mode checks.
  mkdir -p "$tmp/loose"
  cp -p "$build/methods/"ovmq_* "$tmp/loose/"
  chmod o+w "$tmp/loose/ovmq_validate"
  agent validate-all OCF_RESKEY_root="$tmp/root3" OCF_RESKEY_method_dir="$tmp/loose"
  rc=$?
  [[ $rc == 1 ]] && grep -q 'refusing to run method validate' "$tmp/agent.out"
  verdict "validate-all refuses a validate program others can write (got $rc)" $?
  [[ ! -e $tmp/root3 ]]
  verdict "that refusal created nothing" $?
fi

if want lifecycle; then
  agent monitor
  expect "monitor before any start, with no registry" 7 $?
  agent stop
  expect "stop before any start" 0 $?
  agent monitor OCF_RESKEY_tqcluster="$tmp/none/tqcluster"
  expect "monitor with tqcluster missing" 7 $?
  agent reload
  expect "an unknown action" 3 $?

  agent start
  expect "start" 0 $?
  expect "start: the broker answers" "ORVBROKER READY" "$(greeting 127.0.0.1 "$port")"
  [[ ! -e $tmp/wrong-root ]]
  verdict "start ignores TQCLUSTER_ROOT of its environment" $?
  agent monitor
  expect "monitor of a running broker" 0 $?
  agent start
  expect "start of a running broker" 0 $?
  expect "one broker after two starts" 1 "$(broker_pids | wc -l)"
  managed=$(env -i "$tqcluster" --root "$root" status mq --json | jq -r '.managed_by // "none"')
  [[ $managed == pacemaker || $managed == none ]]
  verdict "managed_by is pacemaker where the node has it" $?

  # The broker stops answering. With no local restarts allowed, the
  # fault monitor's complete failure makes monitor fail at once: the node
  # daemon gives up on it (where it recovers locally) or the report itself
  # says so.
  agent stop
  agent start OCF_RESKEY_retry_count=0
  expect "start with a changed parameter" 0 $?
  expect "the changed parameter is stored" 0 "$(prop Retry_count)"
  printf 'hang\n' >"$confdir/fault.new" && mv "$confdir/fault.new" "$confdir/fault"
  rc=7
  for _ in $(seq 1 80); do
    agent monitor
    rc=$?
    [[ $rc == 1 ]] && break
    sleep 0.25
  done
  expect "monitor of a hung broker" 1 "$rc"
  grep -Eq "complete failure|faulted|stopping" "$tmp/agent.out"
  verdict "monitor says why it failed" $?
  rm -f "$confdir/fault"

  agent stop
  expect "stop of a failed broker" 0 $?
  expect "stop leaves no broker running" 0 "$(broker_pids | wc -l)"
  agent monitor
  expect "monitor after stop" 7 $?
  agent stop
  expect "stop of a stopped broker" 0 $?

  agent start
  expect "start after a failure" 0 $?
  # A dead node daemon: stop still ends the broker and succeeds. The
  # daemon is gone (its lock released) before the agent runs, as after a
  # crash: a daemon still exiting under load would make the one the agent
  # starts find its root served.
  gone=()
  for d in /proc/[0-9]*; do
    [[ $(cat "$d/comm" 2>/dev/null) == tqclusterd ]] && kill -KILL "${d#/proc/}" && gone+=("$d")
  done
  for _ in $(seq 50); do
    alive=0
    for d in "${gone[@]}"; do
      [[ -e $d ]] && ! grep -q '^State:.*Z' "$d/status" 2>/dev/null && alive=1
    done
    ((alive)) || break
    sleep 0.1
  done
  agent monitor
  expect "monitor with the node daemon gone" 1 $?
  agent stop
  rc=$?
  expect "stop with the node daemon gone" 0 "$rc"
  [[ $rc == 0 ]] || sed 's/^/     | /' "$tmp/agent.out"
  expect "no broker after that stop" 0 "$(broker_pids | wc -l)"
fi

if want uncertain; then
  # How each action answers when the agent cannot tell, as Pacemaker runs
  # it: interval 0 is a probe, 2000 a recurring monitor. Rows:
  #   EXPECTED|ACTION|INTERVAL|SETUP|what
  # SETUP: running (the broker runs; -nox: tqcluster not executable, -gone:
  # not there), stale (the registry says online, no daemon and no process:
  # a node that crashed), none (nothing runs).
  nox=$tmp/noexec/tqcluster
  mkdir -p "$tmp/noexec"
  cp "$tqcluster" "$nox"
  chmod 0644 "$nox"
  kill_daemons() {
    local d
    for d in /proc/[0-9]*; do
      [[ $(cat "$d/comm" 2>/dev/null) == tqclusterd ]] && kill -KILL "${d#/proc/}"
    done
    sleep 0.3
  }
  kill_all() { # every process of the node's framework: what a crash leaves
    local d
    for d in /proc/[0-9]*; do
      case $(cat "$d/comm" 2>/dev/null) in
      tqclusterd | orvbrokerd | orvcmd | ovmq_*) kill -KILL "${d#/proc/}" ;;
      esac
    done
    sleep 0.3
  }
  while IFS='|' read -r code action interval setup what; do
    [[ -z $code || $code == \#* ]] && continue
    case $setup in
    running*)
      [[ $(broker_pids | wc -l) == 1 ]] || { agent stop; agent start; } ;;
    stale)
      agent start >/dev/null
      kill_all ;;
    none)
      agent stop >/dev/null ;;
    esac
    extra=(OCF_RESKEY_CRM_meta_interval="$interval")
    [[ $setup == *-nox ]] && extra+=(OCF_RESKEY_tqcluster="$nox")
    [[ $setup == *-gone ]] && extra+=(OCF_RESKEY_tqcluster="$tmp/none/tqcluster")
    agent "$action" "${extra[@]}"
    rc=$?
    expect "$action ($what)" "$code" "$rc"
    [[ $rc == "$code" ]] || sed 's/^/     | /' "$tmp/agent.out"
    if [[ $setup == running-* ]]; then
      expect "$action ($what) left the broker running" 1 "$(broker_pids | wc -l)"
    fi
    if [[ $action == stop && $setup == stale ]]; then
      # The stop recorded the resource offline: a node daemon started
      # afterwards brings no broker back.
      (env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$tqcluster" --root "$root" daemon >/dev/null 2>&1 &)
      for _ in $(seq 1 20); do
        [[ -z $(broker_pids) ]] || break
        sleep 0.1
      done
      expect "$action ($what): no broker once the daemon runs again" 0 "$(broker_pids | wc -l)"
    fi
  done <<'EOF'
7|monitor|0|running-nox|probe, tqcluster not executable
5|monitor|2000|running-nox|recurring monitor, tqcluster not executable
5|monitor|2000|running-gone|recurring monitor, no tqcluster at all
1|stop|0|running-nox|stop, tqcluster not executable
1|stop|0|running-gone|stop, no tqcluster at all
0|monitor|2000|running|recurring monitor of the running broker
7|monitor|0|stale|probe after a crash: the registry says online, nothing runs
0|stop|0|stale|stop after a crash
0|start|0|stale|start after a crash
7|monitor|0|none|probe where nothing runs
EOF
  # Every line the agent logged is one line of its own.
  agent start OCF_RESKEY_broker_name=b2
  expect "start of an unknown broker" 6 $?
  ! grep -vE '^ocf-exit-reason:[^?]*$|^[A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8} |^$' "$tmp/agent.out" | grep -q .
  verdict "a refused start logs only whole lines" $?
  # A node daemon that is gone while the broker runs: not stopped.
  agent start >/dev/null
  kill_daemons
  agent monitor OCF_RESKEY_CRM_meta_interval=0
  expect "probe with the daemon gone and the broker running" 1 $?
  agent stop
  expect "stop then ends it" 0 $?
  expect "no broker after that stop" 0 "$(broker_pids | wc -l)"
fi

if want unmanaged; then
  # A resource the operator unmanaged on the node: monitor reports what
  # the broker really does, start and stop change nothing. Rows:
  #   EXPECTED|ACTION|INTERVAL|SETUP|BROKERS|what
  # SETUP: running, hung (the broker stops answering), killed (its broker
  # process ended; the node daemon does not restart it), offline (taken
  # offline by the operator), each unmanaged. BROKERS: brokers alive after
  # the action.
  tq() { env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$tqcluster" --root "$root" "$@"; }
  await_monitor() { # CODE: until a recurring monitor answers CODE, at most 20 s
    local i
    for i in $(seq 1 80); do
      agent monitor OCF_RESKEY_CRM_meta_interval=2000
      [[ $? == "$1" ]] && return 0
      sleep 0.25
    done
    return 1
  }
  current=
  setup_to() {
    [[ $1 == "$current" ]] && return
    current=$1
    rm -f "$confdir/fault"
    tq resource manage --force mq >/dev/null 2>&1
    agent stop >/dev/null
    agent start >/dev/null || fail "start before $1"
    tq resource unmanage --force mq >/dev/null || fail "unmanage before $1"
    case $1 in
    hung)
      printf 'hang\n' >"$confdir/fault.new" && mv "$confdir/fault.new" "$confdir/fault"
      await_monitor 1 || fail "the hang is seen" ;;
    killed)
      # shellcheck disable=SC2046 # one word per pid
      kill -KILL $(broker_pids)
      await_monitor 1 || fail "the ended broker is seen" ;;
    offline)
      tq resource offline mq >/dev/null || fail "offline while unmanaged" ;;
    esac
  }
  while IFS='|' read -r code action interval setup brokers what; do
    [[ -z $code || $code == \#* ]] && continue
    setup_to "$setup"
    agent "$action" OCF_RESKEY_CRM_meta_interval="$interval"
    rc=$?
    expect "unmanaged: $action ($what)" "$code" "$rc"
    [[ $rc == "$code" ]] || sed 's/^/     | /' "$tmp/agent.out"
    if [[ $action == st* && $rc != 0 ]]; then
      grep -q "resource is unmanaged on this node" "$tmp/agent.out"
      verdict "unmanaged: $action ($what) says why" $?
    fi
    expect "unmanaged: brokers after $action ($what)" "$brokers" "$(broker_pids | wc -l)"
  done <<'EOF'
0|monitor|2000|running|1|recurring monitor of a running broker
0|monitor|0|running|1|probe of a running broker
0|start|0|running|1|start of a running broker
1|stop|0|running|1|stop of a running broker is refused
1|monitor|2000|hung|1|recurring monitor of a hung broker
1|stop|0|hung|1|stop of a hung broker is refused
1|monitor|2000|killed|0|recurring monitor after the broker ended
1|start|0|killed|0|start after the broker ended is refused
1|stop|0|killed|0|stop while its fault monitor runs is refused
7|monitor|2000|offline|0|recurring monitor of an offline resource
7|monitor|0|offline|0|probe of an offline resource
0|stop|0|offline|0|stop of an offline resource
1|start|0|offline|0|start of an offline resource is refused
EOF
  expect "unmanaged: the refused start left it offline" 7 "$(agent monitor; echo $?)"
  rm -f "$confdir/fault"
  tq resource manage --force mq >/dev/null
  agent start
  expect "managed again: start" 0 $?
  expect "managed again: one broker" 1 "$(broker_pids | wc -l)"
  agent stop
  expect "managed again: stop" 0 $?
fi

if want boot; then
  # The registry's state rows carry the boot they were written in (column
  # boot_id). A row of an earlier boot says nothing about what runs now; a
  # live process of the resource still does. Rows:
  #   EXPECTED|COLUMN|SETUP|LINE|what
  # COLUMN: none (no boot recorded, as in a row from before the column),
  # this (this boot), earlier. SETUP:
  # running; crashed (nothing of the node's framework left); restarted (a
  # node daemon of a new boot, which forgot the old process trees, and a
  # row that still says online behind its back: the daemon's own state
  # decides, not the row). LINE: a pattern of the answer's line.
  end_framework() { # what a crash leaves: every process of it ended
    local d pass
    # The node daemon first, so that it restarts nothing it sees end.
    for pass in daemon rest; do
      for d in /proc/[0-9]*; do
        case $pass:$(cat "$d/comm" 2>/dev/null) in
        daemon:tqclusterd | rest:orvbrokerd | rest:orvcmd | rest:ovmq_*) kill -KILL "${d#/proc/}" ;;
        esac
      done
      sleep 0.3
    done
  }
  state() { # BOOT_ID: tqcluster agent state as that boot, its line in state.out
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TQCLUSTER_BOOT_ID="$1" "$tqcluster" --root "$root" \
      agent state mq >"$tmp/state.out" 2>&1
  }
  while IFS='|' read -r code column setup line what; do
    [[ -z $code || $code == \#* ]] && continue
    end_framework
    rm -rf "$root"
    agent start >/dev/null || fail "start before: $what"
    now=$(cat /proc/sys/kernel/random/boot_id)
    [[ $setup == running ]] || end_framework
    if [[ $setup == restarted ]]; then
      now=new-boot-of-the-test
      (env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TQCLUSTER_BOOT_ID="$now" "$tqcluster" --root "$root" \
        daemon >/dev/null 2>&1 &)
      for _ in $(seq 1 50); do
        state "$now"
        grep -q "no node daemon" "$tmp/state.out" || break
        sleep 0.1
      done
      # The daemon sets the row straight at its start (offline, stamped
      # with its boot) and the agent may answer before it has: the row is
      # edited only once that write is in, or the daemon would reconcile
      # the edit instead.
      for _ in $(seq 1 100); do
        [[ $(sqlite3 "$root/registry.db" "SELECT state || '|' || boot_id FROM resource_state") == "offline|$now" ]] &&
          break
        sleep 0.1
      done
      sqlite3 "$root/registry.db" "UPDATE resource_state SET state = 'online'"
    fi
    set_boot="UPDATE resource_state SET boot_id ="
    case $column in
    none) sqlite3 "$root/registry.db" "$set_boot ''" ;;
    this) sqlite3 "$root/registry.db" "$set_boot '$now'" ;;
    earlier) sqlite3 "$root/registry.db" "$set_boot 'an-earlier-boot'" ;;
    esac
    state "$now"
    rc=$?
    # A running daemon takes an edit of its registry in when it sees the
    # commit, which may come after the first question.
    if [[ $setup == restarted ]]; then
      for _ in $(seq 1 50); do
        [[ $rc == "$code" ]] && break
        sleep 0.1
        state "$now"
        rc=$?
      done
    fi
    expect "boot: $what" "$code" "$rc"
    grep -Eq "$line" "$tmp/state.out"
    verdict "boot: $what, says so" $?
    [[ $rc == "$code" ]] || sed 's/^/     | /' "$tmp/state.out"
  done <<'EOF'
0|earlier|running|^running:|a row of an earlier boot while the broker runs
7|none|crashed|registry says online|after a crash, no boot recorded
7|earlier|crashed|earlier boot|after a crash, a row of an earlier boot
7|none|restarted|is offline|a new daemon, no boot recorded: its own state decides
7|this|restarted|is offline|a new daemon, a row of this boot: its own state decides
7|earlier|restarted|is offline|a new daemon, a row of an earlier boot: its own state decides
EOF
  # The table changed under the node daemon: the test's root goes with it.
  end_framework
  rm -rf "$root"
fi

if want decisions; then
  # The node daemon and the agent decide alike, as Pacemaker drives the
  # agent, with no cluster. Each case watches every monitor answer over
  # the fault's whole course; the node's processes are tracked by session
  # (no cgroup hierarchy here), as on the cluster test's nodes.
  mount -t tmpfs decisions-nocg /sys/fs/cgroup || { fail "no tmpfs over the cgroup hierarchy"; exit 1; }
  tq() { env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$tqcluster" --root "$root" "$@"; }
  pid_of() { # COMM: the live processes of that name
    local d
    for d in /proc/[0-9]*; do
      [[ $(cat "$d/comm" 2>/dev/null) == "$1" ]] || continue
      grep -q '^State:.*Z' "$d/status" 2>/dev/null || echo "${d#/proc/}"
    done
  }
  set_fault() { printf '%s\n' "$@" >"$confdir/fault.new" && mv "$confdir/fault.new" "$confdir/fault"; }
  recurring=(OCF_RESKEY_CRM_meta_interval=2000)

  # A crashed broker slow to listen again: within Start_timeout (20 s
  # here) the daemon waits for it, and so does every monitor.
  agent start >/dev/null || fail "start before the slow crash"
  set_fault "slow-start 4000"
  old=$(broker_pids)
  # shellcheck disable=SC2086 # one word per pid
  kill -KILL $old
  codes="" starting=0
  for _ in $(seq 1 80); do
    agent monitor "${recurring[@]}"
    codes+="$? "
    tq agent state mq | grep -q '^starting:' && starting=1
    [[ $(greeting 127.0.0.1 "$port") == "ORVBROKER READY" ]] && break
    sleep 0.1
  done
  rm -f "$confdir/fault"
  expect "slow crash: every monitor answered running (${codes% })" "" "$(tr -d '0 ' <<<"$codes")"
  expect "slow crash: a monitor saw the restarted broker starting" 1 "$starting"
  [[ -n $(broker_pids) && $(broker_pids) != "$old" ]]
  verdict "slow crash: the process monitor's broker answers" $?
  [[ $(tq status mq --json | jq -r .state) == online ]]
  verdict "slow crash: no recovery, still online" $?

  # The node daemon frozen: one bounded answer from what it saved, and
  # the healthy broker is left running.
  daemon=$(pid_of tqclusterd)
  kill -STOP "$daemon"
  t0=$(date +%s%3N)
  agent monitor "${recurring[@]}"
  rc=$? took=$(($(date +%s%3N) - t0))
  expect "frozen daemon: monitor" 0 "$rc"
  ((took < 10000))
  verdict "frozen daemon: the answer came within the agent's own limit ($took ms)" $?
  tq agent state mq --daemon-limit 1 >"$tmp/state.out" 2>&1
  grep -q "does not answer within 1 s; its saved state shows the broker" "$tmp/state.out"
  verdict "frozen daemon: the line says how it knows" $?
  kill -CONT "$daemon"
  agent monitor "${recurring[@]}"
  expect "thawed daemon: monitor" 0 $?

  # A deep monitor from the hang of the broker (before the fault monitor
  # gives up on it, then during the local recovery, whose new broker is
  # slow to listen) until it answers again: answered as the shallow one,
  # and what the deep check saw is logged.
  set_fault hang
  codes="" saw=0 recovered=0
  for _ in $(seq 1 200); do
    agent monitor OCF_RESKEY_CRM_meta_interval=60000 OCF_RESKEY_OCF_CHECK_LEVEL=10
    rc=$?
    codes+="$rc "
    state=$(tq status mq --json | jq -r .state)
    if [[ $state == recovering ]]; then
      ((recovered)) || set_fault "slow-start 2000"
      recovered=1
    fi
    grep -q "answered as the shallow check" "$tmp/agent.out" && saw=1
    [[ $state == online ]] && ((recovered)) && break
    sleep 0.1
  done
  rm -f "$confdir/fault"
  ((recovered))
  verdict "deep monitor: a local recovery was seen" $?
  expect "deep monitor from the hang to the recovered broker answered running (${codes% })" "" \
    "$(tr -d '0 ' <<<"$codes")"
  expect "deep monitor: what the deep check saw is logged" 1 "$saw"
  agent stop >/dev/null

  # Storage not here: the instance directory missing on this node is this
  # node's fault, never a configuration refused everywhere.
  agent start OCF_RESKEY_confdir_list="$tmp/var/instances/elsewhere" OCF_RESKEY_broker_name=elsewhere
  expect "start with the instance directory not on this node" 5 $?
  grep -q "is not on this node" "$tmp/agent.out"
  verdict "that start says where the fault lies" $?

  # Unmanage of a resource Pacemaker manages is refused with Pacemaker's
  # own command, unless forced.
  agent start >/dev/null
  tq resource unmanage mq >"$tmp/unmanage.out" 2>&1
  rc=$?
  ((rc != 0)) && grep -q "managed by Pacemaker.*crm_resource --resource mq --meta --set-parameter is-managed" \
    "$tmp/unmanage.out"
  verdict "unmanage of a Pacemaker resource is refused and names Pacemaker's command (rc $rc)" $?
  [[ $(tq status mq --json | jq -r .unmanaged) == false ]]
  verdict "the refused unmanage changed nothing" $?
  tq resource unmanage --force mq >/dev/null
  expect "unmanage --force" true "$(tq status mq --json | jq -r .unmanaged)"
  tq resource manage mq >/dev/null 2>&1
  expect "manage is refused alike" true "$(tq status mq --json | jq -r .unmanaged)"
  tq resource manage --force mq >/dev/null
  agent stop >/dev/null

  # The registry's file system full: the process monitor restarts the
  # broker and its fault monitor but cannot write their state; then the
  # node daemon is killed. The agent cannot take the old state's word that
  # nothing runs: monitor fails, and stop leaves no broker running behind
  # a success.
  small=$tmp/small
  mkdir -p "$small"
  mount -t tmpfs -o size=8m decisions-small "$small" || { fail "no small tmpfs"; exit 1; }
  full=(OCF_RESKEY_root="$small/root")
  agent start "${full[@]}" >/dev/null || fail "start on the small file system"
  dd if=/dev/zero of="$small/fill" bs=64k >/dev/null 2>&1
  saved() { cat "$small/root/run/pmf/"*[!p] 2>/dev/null | cksum; } # the process state files, not .tmp
  saved_before=$(saved)
  old=$(broker_pids)
  # shellcheck disable=SC2046,SC2086 # one word per pid
  kill -KILL $old $(pid_of ovmq_probe) 2>/dev/null
  for _ in $(seq 1 100); do
    [[ -n $(broker_pids) && $(broker_pids) != "$old" ]] && break
    sleep 0.1
  done
  [[ -n $(broker_pids) && $(broker_pids) != "$old" ]]
  verdict "full disk: the process monitor restarted the broker" $?
  [[ $(saved) == "$saved_before" ]]
  verdict "full disk: the process state on disk still names the old processes" $?
  # shellcheck disable=SC2046 # one word per pid
  kill -KILL $(pid_of tqclusterd)
  sleep 0.3
  agent monitor "${full[@]}" "${recurring[@]}"
  rc=$?
  expect "full disk, daemon killed: monitor" 1 "$rc"
  [[ $rc == 1 ]] || sed 's/^/     | /' "$tmp/agent.out"
  agent stop "${full[@]}"
  rc=$?
  [[ $rc != 0 || -z $(broker_pids) ]]
  verdict "full disk, daemon killed: stop (rc $rc) never succeeds with a broker running ($(broker_pids | wc -l))" $?
  rm -f "$small/fill"
  agent stop "${full[@]}" >/dev/null
  expect "full disk: once space is back, stop ends the broker" 0 "$(broker_pids | wc -l)"
  # shellcheck disable=SC2046 # one word per pid
  kill -KILL $(pid_of tqclusterd) 2>/dev/null
  sleep 0.2
  umount -l "$small"
fi

if want parallel; then
  # Starts at once: three of one resource on a fresh node, then three
  # initializations and type registrations of another root.
  pids=()
  for i in 1 2 3; do
    (agent start; echo $? >"$tmp/par.$i") &
    pids+=($!)
  done
  wait "${pids[@]}"
  expect "three starts of one resource at once" "0 0 0" "$(cat "$tmp"/par.{1,2,3} | tr '\n' ' ' | sed 's/ $//')"
  expect "one broker after them" 1 "$(broker_pids | wc -l)"
  agent stop
  pids=()
  for i in 1 2 3; do
    (env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$tqcluster" --root "$tmp/rootp" init >/dev/null 2>&1 &&
      env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$tqcluster" --root "$tmp/rootp" type add \
        "$src/cluster/types/ORVT.ovmq" --method-dir "$build/methods" >/dev/null 2>&1
      echo $? >"$tmp/init.$i") &
    pids+=($!)
  done
  wait "${pids[@]}"
  expect "three initializations and type registrations at once" "0 0 0" \
    "$(cat "$tmp"/init.{1,2,3} | tr '\n' ' ' | sed 's/ $//')"
  # An online resource and an unchanged value of a property that may
  # change only while offline.
  agent start
  agent start
  expect "start of an online resource with unchanged values" 0 $?
  env -i "$tqcluster" --root "$root" resource set mq -p "Port_list=$port/tcp" >"$tmp/set.out" 2>&1
  expect "set of an unchanged offline-only value while online" 0 $?
  env -i "$tqcluster" --root "$root" resource set mq -p "Port_list=$((port + 1))/tcp" >"$tmp/set.out" 2>&1
  expect "set of a changed offline-only value while online is refused" 1 $?
  agent stop
fi

if want hostile; then
  # Values a shell would split, glob or run: each reaches the registry or
  # the refusal as it is, and none runs anything.
  mark=$tmp/ran
  touch "$tmp/glob-a" "$tmp/glob-b"
  hostile=(
    "\$(touch $mark)" "\`touch $mark\`" "x; touch $mark" "a b  c" "$tmp/glob-*" "*" "'\"\\"
    "-p" "--root=/" $'two\nlines' "\${PATH}" "x|touch $mark" "&& touch $mark"
  )
  for v in "${hostile[@]}"; do
    for p in broker_name confdir_list network_resources_used port_list group root retry_count \
      tqcluster method_dir type_file; do
      agent validate-all "OCF_RESKEY_$p=$v"
      rc=$?
      # A valid answer (some values are merely unusual, not wrong), and
      # never a failure of the agent itself.
      [[ $rc == 0 || $rc == 5 || $rc == 6 ]] ||
        { fail "validate-all with $p=$(printf %q "$v") gave $rc"; sed 's/^/     | /' "$tmp/agent.out"; }
    done
    agent monitor "OCF_RESOURCE_INSTANCE=$v"
    [[ $? == 6 ]] || fail "monitor with the resource name $(printf %q "$v")"
  done
  [[ ! -e $mark ]]
  verdict "no hostile value ran a command" $?
  # A value with a line break cannot start a line of the agent's own.
  agent validate-all $'OCF_RESKEY_group=x\nforged line'
  ! grep -q '^forged line' "$tmp/agent.out"
  verdict "a line break in a value stays inside the agent's message" $?
  # A free-text property keeps its value word for word.
  v="u \$(touch $mark) $tmp/glob-* ;"
  agent start OCF_RESKEY_smooth_shutdown=FALSE "OCF_RESKEY_broker_user=$v"
  expect "start with a hostile user name" 0 $?
  expect "the user name is stored as given" "$(jq -cn --arg v "$v" '$v')" "$(prop Broker_User)"
  agent stop OCF_RESKEY_smooth_shutdown=FALSE "OCF_RESKEY_broker_user=$v"
  expect "stop with a hostile user name" 0 $?
  [[ ! -e $mark ]]
  verdict "the hostile user name ran nothing" $?
fi

if want ocf-tester; then
  opts=()
  for kv in "${base[@]}"; do opts+=(-o "${kv#OCF_RESKEY_}"); done
  if ocf-tester -n mq "${opts[@]}" "$agent" >"$tmp/tester.out" 2>&1; then
    pass "ocf-tester"
  else
    fail "ocf-tester"
    sed 's/^/     | /' "$tmp/tester.out"
  fi
  expect "no broker after ocf-tester" 0 "$(broker_pids | wc -l)"
fi

if want crm_resource; then
  # Pacemaker's tools read agents only under /usr/lib/ocf/resource.d: in
  # this mount namespace it holds just the agent.
  mkdir -p "$tmp/ra/tqcluster"
  cp "$agent" "$tmp/ra/tqcluster/ovmq"
  mount --bind "$tmp/ra" /usr/lib/ocf/resource.d || { fail "bind mount of the agent directory"; exit 1; }
  opts=()
  for kv in "${base[@]}"; do opts+=(--option "${kv#OCF_RESKEY_}"); done
  crm() {
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin crm_resource "$@" --class ocf --provider tqcluster \
      --agent ovmq "${opts[@]}" >"$tmp/crm.out" 2>&1
  }
  # crm_resource exits with Pacemaker's codes: 0 ok, 7 not running, 6 not
  # configured (the agent's OCF code carried over).
  while IFS='|' read -r code name args; do
    read -r -a a <<<"$args"
    crm "${a[@]}"
    rc=$?
    expect "crm_resource $name" "$code" "$rc"
    [[ $rc == "$code" ]] || sed 's/^/     | /' "$tmp/crm.out"
  done <<'EOF'
0|--validate|--validate
7|--force-check before a start|--force-check
0|--force-start|--force-start
0|--force-check of a running broker|--force-check
0|--force-stop|--force-stop
7|--force-check after a stop|--force-check
EOF
  opts+=(--option broker_name=b2)
  crm --validate
  expect "crm_resource --validate of an unknown broker" 6 $?
  umount /usr/lib/ocf/resource.d
fi

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
