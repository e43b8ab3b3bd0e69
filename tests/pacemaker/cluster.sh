# SPDX-License-Identifier: GPL-2.0-or-later
# shellcheck shell=bash
# cluster.sh: a three-node Corosync/Pacemaker cluster on one machine, for
# the cluster tests, the demo and the failover benchmark. Sourced by bash,
# inside tests/e2e/in_namespace.sh (so /usr/bin holds the broker
# stand-ins, which every node inherits).
#
# Each node runs in its own network, mount, UTS and PID namespace: a veth
# eth0 on a bridge in a hub namespace, an address from TEST-NET-1, its own
# /etc/corosync, /var/lib/pacemaker, /var/lib/corosync, /run, /dev/shm and
# /var/log. Killing a node's PID namespace init ends every process of the
# node. The broker instance lives in one directory every node sees (the
# shared storage); the floating address is an IPaddr2 resource grouped
# with the broker. Fencing is on: the fence agent fence_ovmqtest asks the
# harness (cl_fencer, running here) to cut the victim's link and kill it.
#
# Only Pacemaker's own tools drive the cluster (cibadmin, crm_resource,
# crm_mon, crm_attribute, crm_node), run inside a live node's namespaces.
#
# Use: cl_init BUILD_DIR SOURCE_DIR; cl_start; ...; cl_cleanup (from an
# EXIT trap: it ends every process, namespace and mount it made).

CL_NODES=(node1 node2 node3)
CL_NET=192.0.2
CL_VIP=$CL_NET.100
CL_HUB_ADDR=$CL_NET.254
CL_PORT=7676
# The node daemon's root on every node: tmpfs by default (a crashed node
# comes back with an empty registry); cl_persistent_root before cl_start
# puts it on a per-node directory that outlives the node.
CL_TQROOT=/run/tqcluster
CL_TQPERSIST=0
# cl_small_root before cl_start: the cluster root on a small file system of
# its own on every node, which a test can fill.
CL_TQSMALL=0
# cl_no_group before cl_start: the seeded CIB holds the fence device only;
# the test configures the resources itself.
CL_SEED_GROUP=1

cl_log() { printf '%s %s\n' "$(date +%T.%3N)" "$*"; }
cl_now_ms() { date +%s%3N; }

# cl_init BUILD_DIR SOURCE_DIR: names, the shared directory and the
# staged agents; nothing runs yet.
cl_init() {
  CL_BUILD=$(cd "$1" && pwd -P)
  CL_SRC=$(cd "$2" && pwd -P)
  CL_DIR=$(mktemp -d /tmp/ovmq-pcmk.XXXXXX)
  chmod 0755 "$CL_DIR"
  CL_ID=$(od -An -N2 -tx2 /dev/urandom | tr -d ' ')
  CL_HUB=ovmq-$CL_ID-hub
  CL_MOUNTS=()
  declare -gA CL_PID=() CL_NETNS=()
  mkdir -p "$CL_DIR/fence" "$CL_DIR/shared"
  CL_TQROOT=/run/tqcluster CL_TQPERSIST=0 CL_TQSMALL=0 CL_SEED_GROUP=1
  cl_make_broker
  cl_stage_agents
}

cl_ns() { echo "ovmq-$CL_ID-$1"; }

cl_persistent_root() {
  CL_TQROOT=$CL_DIR/tqroot CL_TQPERSIST=1
  mkdir -p "$CL_TQROOT" && chmod 0700 "$CL_TQROOT"
}

cl_small_root() { CL_TQSMALL=1; }
cl_no_group() { CL_SEED_GROUP=0; }

# The broker instance on the shared directory, listening on the floating
# address.
cl_make_broker() {
  CL_VARHOME=$CL_DIR/shared/var
  CL_CONFDIR=$CL_VARHOME/instances/b1
  mkdir -p "$CL_CONFDIR/props"
  printf 'listen.host=%s\nlisten.port=%s\nadmin.user=admin\nadmin.password=s3cret\n' \
    "$CL_VIP" "$CL_PORT" >"$CL_CONFDIR/props/config.properties"
  printf 'Password s3cret\n' >"$CL_CONFDIR/tqovmqconfig"
  chmod 0400 "$CL_CONFDIR/props/config.properties"
  chmod 0600 "$CL_CONFDIR/tqovmqconfig"
}

# Pacemaker finds OCF agents only under /usr/lib/ocf/resource.d and fence
# agents only in /usr/sbin: read-only overlays in this mount namespace add
# ours; the nodes inherit them.
cl_stage_agents() {
  mkdir -p "$CL_DIR/stage/ra/tqcluster" "$CL_DIR/stage/sbin"
  cp "$CL_BUILD/cluster/ocf/ovmq" "$CL_DIR/stage/ra/tqcluster/ovmq"
  cp "$CL_SRC/tests/pacemaker/fence_ovmqtest" "$CL_DIR/stage/sbin/fence_ovmqtest"
  chmod 0755 "$CL_DIR/stage/ra/tqcluster/ovmq" "$CL_DIR/stage/sbin/fence_ovmqtest"
  mount -t overlay ovmq-ocf -o "lowerdir=$CL_DIR/stage/ra:/usr/lib/ocf/resource.d" \
    /usr/lib/ocf/resource.d && CL_MOUNTS+=(/usr/lib/ocf/resource.d)
  mount -t overlay ovmq-sbin -o "lowerdir=$CL_DIR/stage/sbin:/usr/sbin" /usr/sbin &&
    CL_MOUNTS+=(/usr/sbin)
}

cl_corosync_conf() {
  local i
  printf 'totem {\n version: 2\n cluster_name: ovmqtest\n transport: knet\n'
  printf ' crypto_cipher: none\n crypto_hash: none\n token: 1000\n}\n'
  printf 'nodelist {\n'
  for i in 1 2 3; do
    printf ' node {\n  ring0_addr: %s.%s\n  name: node%s\n  nodeid: %s\n }\n' "$CL_NET" "$i" "$i" "$i"
  done
  printf '}\nquorum {\n provider: corosync_votequorum\n}\n'
  printf 'logging {\n to_logfile: yes\n logfile: /var/log/corosync/corosync.log\n'
  printf ' to_stderr: no\n to_syslog: no\n timestamp: on\n}\n'
}

# The CIB every node starts from: fencing on, a short dc-deadtime, the
# fence device, the group (floating address, broker with a shallow and a
# deep monitor) and a Dummy kept with it, whose failover is Pacemaker's own
# baseline.
cl_seed_cib() {
  local seed=$CL_DIR/seed.xml
  cibadmin --empty >"$seed"
  local -a props=(stonith-enabled=true dc-deadtime=2s stonith-timeout=30s
    no-quorum-policy=stop cluster-recheck-interval=60s)
  local kv
  for kv in "${props[@]}"; do
    CIB_file=$seed crm_attribute -t crm_config -n "${kv%%=*}" -v "${kv#*=}" >/dev/null
  done
  # One failure moves a resource: local recovery is the node daemon's job.
  CIB_file=$seed cibadmin -C -o configuration -X '<rsc_defaults><meta_attributes id="rsc-options">
  <nvpair id="rsc-stickiness" name="resource-stickiness" value="100"/>
  <nvpair id="rsc-migration" name="migration-threshold" value="1"/>
 </meta_attributes></rsc_defaults>' || return 1
  local nv=() p
  nv+=("root=$CL_TQROOT" "tqcluster=$CL_BUILD/cluster/cli/tqcluster"
    "type_file=$CL_SRC/cluster/types/ORVT.ovmq" "method_dir=$CL_BUILD/methods"
    "confdir_list=$CL_CONFDIR" broker_name=b1 "network_resources_used=$CL_VIP"
    "port_list=$CL_PORT/tcp" smooth_shutdown=TRUE broker_user=admin
    thorough_probe_interval=1 probe_timeout=1 retry_count=2 retry_interval=60
    start_timeout=8 stop_timeout=6 validate_timeout=10 monitor_start_timeout=10
    monitor_stop_timeout=10)
  local mq_attrs=""
  for p in "${nv[@]}"; do
    mq_attrs+="<nvpair id=\"mq-ia-${p%%=*}\" name=\"${p%%=*}\" value=\"${p#*=}\"/>"
  done
  CIB_file=$seed cibadmin -C -o resources -X "<primitive id=\"fencer\" class=\"stonith\" type=\"fence_ovmqtest\">
  <instance_attributes id=\"fencer-ia\">
   <nvpair id=\"fencer-hosts\" name=\"pcmk_host_list\" value=\"${CL_NODES[*]}\"/>
   <nvpair id=\"fencer-check\" name=\"pcmk_host_check\" value=\"static-list\"/>
   <nvpair id=\"fencer-ctl\" name=\"ctldir\" value=\"$CL_DIR/fence\"/>
  </instance_attributes>
  <operations><op id=\"fencer-mon\" name=\"monitor\" interval=\"60s\"/></operations>
 </primitive>" || return 1
  ((CL_SEED_GROUP)) || return 0
  CIB_file=$seed cibadmin -C -o resources -X "<group id=\"mq-group\">
  <primitive id=\"mq-ip\" class=\"ocf\" provider=\"heartbeat\" type=\"IPaddr2\">
   <instance_attributes id=\"mq-ip-ia\">
    <nvpair id=\"mq-ip-ip\" name=\"ip\" value=\"$CL_VIP\"/>
    <nvpair id=\"mq-ip-mask\" name=\"cidr_netmask\" value=\"24\"/>
    <nvpair id=\"mq-ip-nic\" name=\"nic\" value=\"eth0\"/>
   </instance_attributes>
   <operations><op id=\"mq-ip-mon\" name=\"monitor\" interval=\"2s\" timeout=\"20s\"/></operations>
  </primitive>
  <primitive id=\"mq\" class=\"ocf\" provider=\"tqcluster\" type=\"ovmq\">
   <instance_attributes id=\"mq-ia\">$mq_attrs</instance_attributes>
   <operations>
    <op id=\"mq-start\" name=\"start\" interval=\"0\" timeout=\"60s\"/>
    <op id=\"mq-stop\" name=\"stop\" interval=\"0\" timeout=\"60s\"/>
    <op id=\"mq-mon\" name=\"monitor\" interval=\"2s\" timeout=\"20s\"/>
    <op id=\"mq-deep\" name=\"monitor\" interval=\"3s\" timeout=\"20s\">
     <instance_attributes id=\"mq-deep-ia\"><nvpair id=\"mq-deep-level\" name=\"OCF_CHECK_LEVEL\" value=\"10\"/></instance_attributes>
    </op>
   </operations>
  </primitive>
 </group>" || return 1
  CIB_file=$seed cibadmin -C -o resources -X "<primitive id=\"dummy\" class=\"ocf\" provider=\"pacemaker\" type=\"Dummy\">
  <operations><op id=\"dummy-mon\" name=\"monitor\" interval=\"2s\" timeout=\"20s\"/></operations>
 </primitive>" || return 1
  CIB_file=$seed cibadmin -C -o constraints -X \
    '<rsc_colocation id="dummy-with-mq" rsc="dummy" with-rsc="mq-group" score="INFINITY"/>' || return 1
}

# cl_node_main NAME: runs as PID 1 of the node's PID namespace, in its
# network and a private mount namespace; never returns while the node is up.
cl_node_main() {
  local name=$1 d=$CL_DIR/nodes/$1
  hostname "$name"
  mount -t tmpfs -o mode=0755 "$name-run" /run
  mkdir -p /run/crm /run/resource-agents
  chown hacluster:haclient /run/crm
  chmod 0750 /run/crm
  mount -t tmpfs -o mode=1777 "$name-shm" /dev/shm
  # The node daemons of all nodes use one cluster root path: a node sees
  # no cgroup hierarchy, so the daemon tracks trees by session instead.
  mount -t tmpfs "$name-nocg" /sys/fs/cgroup
  local m
  for m in etc/corosync var/lib/pacemaker var/lib/corosync var/log/pacemaker var/log/corosync; do
    mount --bind "$d/$m" "/$m" || return 1
  done
  if [[ $CL_TQPERSIST == 1 ]]; then
    mount --bind "$d/tqroot" "$CL_TQROOT" || return 1
  elif [[ $CL_TQSMALL == 1 ]]; then
    mkdir -p "$CL_TQROOT" && mount -t tmpfs -o size=16m,mode=0700 "$name-tqroot" "$CL_TQROOT" || return 1
  fi
  corosync -f >/dev/null 2>&1 &
  local i
  for i in $(seq 1 100); do
    corosync-cfgtool -s >/dev/null 2>&1 && break
    sleep 0.1
  done
  PCMK_logfile=/var/log/pacemaker/pacemaker.log pacemakerd >/dev/null 2>&1 &
  wait
}

cl_node_dirs() {
  local name=$1 d=$CL_DIR/nodes/$1 s
  mkdir -p "$d/etc/corosync" "$d/var/lib/corosync" "$d/var/log/corosync" "$d/var/log/pacemaker"
  for s in cib pengine blackbox cores; do mkdir -p "$d/var/lib/pacemaker/$s"; done
  chown -R hacluster:haclient "$d/var/lib/pacemaker" "$d/var/log/pacemaker"
  chmod -R 0750 "$d/var/lib/pacemaker"
  mkdir -p "$d/tqroot" && chmod 0700 "$d/tqroot"
  cl_corosync_conf >"$d/etc/corosync/corosync.conf"
  install -o hacluster -g haclient -m 0600 "$CL_DIR/seed.xml" "$d/var/lib/pacemaker/cib/cib.xml"
}

# The hub with its bridge, and each node's namespace with eth0 on it.
cl_network() {
  ip netns add "$CL_HUB" || return 1
  ip -n "$CL_HUB" link add br0 type bridge || return 1
  ip -n "$CL_HUB" link set br0 up
  ip -n "$CL_HUB" link set lo up
  ip -n "$CL_HUB" addr add "$CL_HUB_ADDR/24" dev br0
  local i ns
  for i in 1 2 3; do
    ns=$(cl_ns "node$i")
    ip netns add "$ns" || return 1
    ip link add "ovmq${CL_ID}n$i" type veth peer name eth0 netns "$ns" || return 1
    ip link set "ovmq${CL_ID}n$i" netns "$CL_HUB"
    ip -n "$CL_HUB" link set "ovmq${CL_ID}n$i" master br0 up
    ip -n "$ns" link set lo up
    ip -n "$ns" addr add "$CL_NET.$i/24" dev eth0
    ip -n "$ns" link set eth0 up
  done
}

# cl_start_nodes: network, seeded CIB, three nodes and the fencer; returns
# once every node is online.
cl_start_nodes() {
  cl_seed_cib || { cl_log "cannot seed the CIB"; return 1; }
  cl_network || { cl_log "cannot set up the network"; return 1; }
  local n
  for n in "${CL_NODES[@]}"; do
    cl_node_dirs "$n"
    cl_node_launch "$n" || return 1
  done
  cl_fencer &
  CL_FENCER=$!
  cl_wait_online 90 "${CL_NODES[@]}" || { cl_log "nodes did not come online"; return 1; }
}

# cl_start: cl_start_nodes, then returns once the group runs.
cl_start() {
  cl_start_nodes || return 1
  cl_wait_running 60 || { cl_log "the group did not start"; return 1; }
}

# cl_rejoin NODE: a killed node boots again with what it kept on disk (its
# Pacemaker state, and a persistent cluster root) and joins the cluster.
cl_rejoin() {
  local ns i=${1#node}
  ns=$(cl_ns "$1")
  # A reboot loses the addresses the node held (the floating one among them).
  ip -n "$ns" addr flush dev eth0
  ip -n "$ns" addr add "$CL_NET.$i/24" dev eth0 || return 1
  ip -n "$ns" link set eth0 up || return 1
  cl_node_launch "$1"
}

cl_node_launch() {
  local n=$1 ns launcher
  {
    ns=$(cl_ns "$n")
    # shellcheck disable=SC2016 # expanded by the node's shell
    ip netns exec "$ns" unshare --mount --uts --pid --fork --mount-proc --propagation private \
      bash -c 'source "$1"; CL_DIR=$2 CL_TQROOT=$4 CL_TQPERSIST=$5 CL_TQSMALL=$6; cl_node_main "$3"' _ \
      "$CL_SRC/tests/pacemaker/cluster.sh" "$CL_DIR" "$n" "$CL_TQROOT" "$CL_TQPERSIST" "$CL_TQSMALL" \
      </dev/null >>"$CL_DIR/nodes/$n.out" 2>&1 &
    launcher=$!
    CL_PID[$n]=
    local i
    for i in $(seq 1 50); do
      CL_PID[$n]=$(awk '{print $1}' "/proc/$launcher/task/$launcher/children" 2>/dev/null)
      [[ -n ${CL_PID[$n]} ]] && break
      sleep 0.05
    done
    [[ -n ${CL_PID[$n]} ]] || { cl_log "node $n did not start"; return 1; }
    echo "${CL_PID[$n]}" >"$CL_DIR/nodes/$n.pid"
    CL_NETNS[$n]=$(readlink "/proc/${CL_PID[$n]}/ns/net")
  }
}

cl_alive() { # NODE: whether the node's init still runs
  local p=${CL_PID[$1]-}
  [[ -n $p && -e /proc/$p ]] && ! grep -q '^State:.*Z' "/proc/$p/status" 2>/dev/null
}

# cl_on NODE CMD...: runs a command in the node's namespaces.
cl_on() {
  local n=$1
  shift
  nsenter -t "${CL_PID[$n]}" -m -n -u -- "$@"
}

# cl_in NODE CMD...: runs a command inside the node, its PID namespace
# included (so that pids are the node's own).
cl_in() {
  local n=$1
  shift
  nsenter -t "${CL_PID[$n]}" -p -m -n -u -- "$@"
}

# cl_node_pids NODE COMM: the node's own pids of its live processes named
# COMM.
cl_node_pids() {
  # shellcheck disable=SC2016 # expanded by the node's shell
  cl_in "$1" bash -c 'for d in /proc/[0-9]*; do
    read -r c <"$d/comm" 2>/dev/null || continue
    [[ $c == "$1" ]] && ! grep -q "^State:.*Z" "$d/status" 2>/dev/null && echo "${d#/proc/}"
  done' _ "$2"
}

# cl_failcount NODE [RESOURCE]: Pacemaker's fail count of the resource
# (default mq) on the node, asked through any live node.
cl_failcount() {
  cl_on "$(cl_other "")" crm_failcount --query --resource "${2:-mq}" --node "$1" 2>/dev/null |
    sed -n 's/.*value=\([^ ]*\).*/\1/p'
}

# A live node that is not the given one (or any live node).
cl_other() {
  local n
  for n in "${CL_NODES[@]}"; do
    [[ $n != "${1-}" ]] && cl_alive "$n" && { echo "$n"; return 0; }
  done
  return 1
}

cl_wait_online() { # SECONDS NODE...: every named node online in crm_mon
  local limit=$1 end n out ok
  shift
  end=$(($(date +%s) + limit))
  while (($(date +%s) < end)); do
    ok=1
    out=$(cl_on "$(cl_other "")" crm_mon -1 2>/dev/null) || ok=0
    for n in "$@"; do
      grep -Eq "Online: \[.*\<$n\>.*\]" <<<"$out" || ok=0
    done
    ((ok)) && return 0
    sleep 0.3
  done
  return 1
}

# cl_locate [RESOURCE [VIA]]: the node where Pacemaker runs the resource
# (default mq), asked through node VIA (default: any live node).
cl_locate() {
  local via=${2:-$(cl_other "")} out
  [[ -n $via ]] || return 1
  out=$(cl_on "$via" crm_resource --locate --resource "${1:-mq}" 2>/dev/null) || return 1
  sed -n 's/.* is running on: \([^ ]*\).*/\1/p' <<<"$out" | head -n 1
}

cl_wait_running() { # SECONDS [RESOURCE]
  local end=$(($(date +%s) + $1))
  while (($(date +%s) < end)); do
    [[ -n $(cl_locate "${2:-mq}") ]] && return 0
    sleep 0.2
  done
  return 1
}

# cl_greeting [SECONDS]: the greeting at the floating address, read from
# the hub (a client on the network), within SECONDS (default 0.25: an
# address nobody holds does not answer at all).
cl_greeting() {
  # shellcheck disable=SC2016 # expanded by the inner shell
  ip netns exec "$CL_HUB" timeout "${1:-0.25}" bash -c 'exec 3<>"/dev/tcp/$1/$2" && head -n 1 <&3' _ \
    "$CL_VIP" "$CL_PORT" 2>/dev/null
}

# cl_node_brokers NODE: "pid starttime" of each live (not zombie) broker
# process of the node, read through the node's own /proc (its PID
# namespace holds a few dozen processes) with shell builtins only, so that
# sampling stays cheap on a loaded machine. starttime is in clock ticks
# since boot (proc(5)).
cl_node_brokers() {
  local p=${CL_PID[$1]-} d c st
  [[ -n $p && /proc/$p/ns/net -ef /run/netns/$(cl_ns "$1") ]] || return 0
  for d in /proc/"$p"/root/proc/[0-9]*; do
    read -r c <"$d/comm" 2>/dev/null || continue
    [[ $c == orvbrokerd ]] || continue
    read -r -a st <"$d/stat" 2>/dev/null || continue
    [[ ${st[2]} != Z ]] && echo "${st[0]} ${st[21]}"
  done
}

# Nodes that hold a live broker process, one a line.
cl_broker_nodes() {
  local n
  for n in "${CL_NODES[@]}"; do
    [[ -n $(cl_node_brokers "$n") ]] && echo "$n"
  done
}

# cl_watch FILE: samples the broker's nodes about every 50 ms into FILE
# ("ms node..." lines) until killed.
cl_watch() {
  local out=$1 t n line
  while :; do
    t=${EPOCHREALTIME/./}
    line="$((t / 1000)) "
    for n in "${CL_NODES[@]}"; do
      [[ -n $(cl_node_brokers "$n") ]] && line+="$n "
    done
    echo "$line" >>"$out"
    sleep 0.05
  done
}

# Whether a watch file ever saw the broker on two nodes at once.
cl_watch_overlap() { awk 'NF > 2 {print; found = 1} END {exit !found}' "$1"; }

# cl_kill NODE: cuts the node's link and kills every process of it (its
# PID namespace). Idempotent.
cl_kill() {
  local n=$1 p=${CL_PID[$1]-}
  ip -n "$(cl_ns "$n")" link set eth0 down 2>/dev/null
  # The pid is still this node's only while it is in the node's netns:
  # pids wrap.
  if [[ -n $p && $(readlink "/proc/$p/ns/net" 2>/dev/null) == "${CL_NETNS[$n]-}" ]]; then
    kill -KILL "$p"
  fi
  local i
  for i in $(seq 1 100); do
    cl_alive "$n" || return 0
    sleep 0.05
  done
  return 1
}

cl_partition() { ip -n "$(cl_ns "$1")" link set eth0 down; }

# The harness's half of fencing: fence_ovmqtest drops NODE.req into the
# fence directory and waits for NODE.done.
cl_fencer() {
  local f n up
  while :; do
    for f in "$CL_DIR"/fence/*.req; do
      [[ -e $f ]] || continue
      n=$(basename "$f" .req)
      rm -f "$f"
      case " ${CL_NODES[*]} " in *" $n "*) ;; *) continue ;; esac
      cl_kill "$n"
      # Wall-clock ms, and seconds since boot to compare with process
      # start times.
      read -r up _ </proc/uptime
      echo "$(cl_now_ms) fenced $n $up" >>"$CL_DIR/fence/log"
      : >"$CL_DIR/fence/$n.done"
    done
    sleep 0.05
  done
}

# Ends every node, the fencer, the network and the mounts. Safe to call
# at any point, more than once.
cl_cleanup() {
  [[ -n ${CL_DIR-} ]] || return 0
  local n p
  [[ -n ${CL_FENCER-} ]] && kill "$CL_FENCER" 2>/dev/null
  for n in "${CL_NODES[@]}"; do
    [[ -n ${CL_PID[$n]-} ]] && cl_kill "$n"
  done
  for n in "${CL_NODES[@]}"; do ip netns del "$(cl_ns "$n")" 2>/dev/null; done
  ip netns del "$CL_HUB" 2>/dev/null
  for p in "${CL_MOUNTS[@]}"; do umount "$p" 2>/dev/null; done
  CL_MOUNTS=()
  wait 2>/dev/null
  rm -rf "$CL_DIR"
  CL_DIR=
}
