#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# install_test.sh DEB STANDIN_DIR
#
# Installs the built package with dpkg in a root that is an overlay over the
# host's (a private mount namespace, then a chroot; every write lands in a
# tmpfs), and works from the installed paths only: cluster root, type
# registration from the installed type file, a broker resource (the stand-in
# broker from STANDIN_DIR bind-mounted at /usr/bin/orvbrokerd and
# /usr/bin/orvcmd), validate, online, status and the metrics file where the
# unit puts it (no command starts the daemon on demand for the unit's root);
# dpkg -r refused while the resource is online; the installed
# logrotate rule run by logrotate and the daemon writing the new log; offline.
# The daemon runs as the installed systemd unit would start it. Then dpkg -r
# keeps the cluster root, dpkg -P keeps it while the daemon still runs, and
# after a reinstall dpkg -P with nothing running here (a process in another
# mount namespace, in its own root at the same path) removes it and every
# file of the package. The programs use the shared SQLite and libstdc++ and
# the package depends on them. The host is checked to be unchanged afterwards.
#
# Exit status: 0 passed, 1 failed, 77 cannot run here (not root, no unshare).
set -euo pipefail

prog=${0##*/}
say() { printf '%s: %s\n' "$prog" "$*" >&2; }
fail() { say "FAILED: $*"; exit 1; }

# ---- third stage: inside the chroot ----
if [[ ${1-} == --chroot ]]; then
  deb=$2 container=$3
  pkg=$(dpkg-deb -f "$deb" Package)
  version=$(dpkg-deb -f "$deb" Version)
  files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print substr($6, 2)}')
  step() { printf '== %s\n' "$*"; }

  step "dpkg -i"
  dpkg -i "$deb"
  [[ $(dpkg-query -W -f='${Status}' "$pkg") == "install ok installed" ]] || fail "not installed"
  for f in /usr/bin/tqcluster /usr/sbin/tqclusterd /lib/systemd/system/tqclusterd.service \
    /usr/share/tqcluster/types/ORVT.ovmq /opt/ORVTtqovmq/bin/ovmq_validate \
    /opt/ORVTtqovmq/bin/ovmq_probe /opt/ORVTtqovmq/lib/locale/de/LC_MESSAGES/ORVT_TQ_OVMQ.mo \
    /usr/lib/ocf/resource.d/tqcluster/ovmq /usr/share/bash-completion/completions/tqcluster \
    /usr/share/man/man8/tqcluster.8.gz /usr/share/man/man8/tqclusterd.8.gz \
    /usr/share/man/man8/ovmq_agent.8.gz /etc/logrotate.d/ovmq-ha \
    /usr/libexec/tqcluster/tqclusterd-shutdown /usr/share/doc/ovmq-ha/copyright; do
    [[ -e $f ]] || fail "$f is not installed"
  done
  # Nothing of the stand-in broker is in the package.
  if grep -E 'orvbrokerd|orvcmd' <<<"$files"; then fail "the stand-in broker is packaged"; fi
  [[ -L /etc/systemd/system/multi-user.target.wants/tqclusterd.service ]] ||
    fail "the unit was not enabled"
  # The system's shared SQLite and libstdc++ (their security updates reach
  # the programs), and the package depends on them.
  for program in /usr/bin/tqcluster /usr/sbin/tqclusterd /opt/ORVTtqovmq/bin/ovmq_probe \
    /opt/ORVTtqovmq/bin/ovmq_validate; do
    libs=$(ldd "$program") || fail "ldd $program"
    for lib in libsqlite3.so.0 libstdc++.so.6; do
      grep -q "$lib => /" <<<"$libs" || fail "$program does not use the shared $lib: $libs"
    done
  done
  depends=$(dpkg-query -W -f='${Depends}' "$pkg")
  # The package names, without versions.
  names=$(tr ',' '\n' <<<"$depends" | sed 's/(.*//; s/ //g')
  for dep in libsqlite3-0 libstdc++6 libc6 jq; do
    grep -qxF "$dep" <<<"$names" || fail "no dependency on $dep: $depends"
  done
  # The alerts directory is there for the guide's command, private to root.
  [[ $(stat -c %a /var/lib/tqcluster/alerts) == 700 ]] || fail "no private alerts directory"
  ln -s /usr/share/tqcluster/alerts/syslog-alert /var/lib/tqcluster/alerts/
  [[ $(tqcluster --version) == "tqcluster $version" ]] || fail "tqcluster --version"
  [[ $(tqclusterd --version) == "tqclusterd $version" ]] || fail "tqclusterd --version"
  [[ $(/opt/ORVTtqovmq/bin/ovmq_validate --version) == "ovmq_validate $version" ]] ||
    fail "ovmq_validate --version"
  unit=/lib/systemd/system/tqclusterd.service
  # Documentation=man:tqclusterd(8) is looked up with the installed man.
  man_opt=--man=no
  command -v man >/dev/null && man_opt=--man=yes
  out=$(systemd-analyze verify "$man_opt" "$unit" 2>&1) || fail "systemd-analyze verify: $out"
  [[ -z $out ]] || fail "systemd-analyze verify: $out"

  step "no daemon on demand for the unit's root"
  # The unit is installed: its daemon is the unit's to start, never a
  # command's, which says how to start the service instead.
  tqcluster init
  tqcluster type add /usr/share/tqcluster/types/ORVT.ovmq
  if tqcluster resource create mq0 -g mq-rg -t ORVT.ovmq 2>/tmp/ondemand.err; then
    fail "resource create succeeded without a daemon"
  fi
  cat /tmp/ondemand.err
  grep -qF "the tqclusterd service is not running; start it with 'systemctl start tqclusterd'" \
    /tmp/ondemand.err || fail "no word about starting the service"
  [[ -e /var/lib/tqcluster/run/tqclusterd.sock ]] && fail "a command started a daemon on demand"

  step "the daemon, started as the unit starts it"
  # The unit's Environment= lines and ExecStart, in a cgroup standing for the
  # unit's (delegated) one when a writable cgroup v2 hierarchy exists.
  mapfile -t envs < <(sed -n 's/^Environment=//p' "$unit")
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  unified=$(awk '$9 == "cgroup2" {print $5; exit}' /proc/self/mountinfo)
  own=$(sed -n 's/^0:://p' /proc/self/cgroup)
  [[ $own == / ]] && own=
  unitcg=
  if [[ -n $unified && -w $unified$own/cgroup.procs ]]; then
    unitcg=$unified$own/ovmq-install-test-$$.service
    mkdir "$unitcg"
  else
    envs+=(TQCLUSTER_CGROUP=off)
  fi
  daemon_pid=
  cleanup() {
    if [[ -n $daemon_pid ]]; then
      # A failure with the broker online must not leave it running.
      if command -v tqcluster >/dev/null; then tqcluster resource offline mq1 >/dev/null 2>&1 || true; fi
      kill "$daemon_pid" 2>/dev/null || true
      wait "$daemon_pid" 2>/dev/null || true
    fi
    if [[ -n $unitcg && -d $unitcg ]]; then
      for _ in $(seq 100); do
        find "$unitcg" -depth -type d -exec rmdir {} + 2>/dev/null || true
        [[ -d $unitcg ]] || break
        sleep 0.05
      done
    fi
  }
  trap cleanup EXIT
  # shellcheck disable=SC2016  # expanded by the inner shell
  env "${envs[@]}" sh -c '[ -z "$1" ] || echo $$ > "$1/cgroup.procs"; exec "$2"' sh "$unitcg" "$exec_start" \
    2>/tmp/tqclusterd.err &
  daemon_pid=$!
  sock=/var/lib/tqcluster/run/tqclusterd.sock
  for _ in $(seq 200); do
    [[ -S $sock ]] && break
    sleep 0.05
  done
  [[ -S $sock ]] || { cat /tmp/tqclusterd.err >&2; fail "the daemon does not serve"; }
  if [[ -n $unitcg ]]; then
    [[ $(sed -n 's/^0:://p' "/proc/$daemon_pid/cgroup") == "$own/ovmq-install-test-$$.service/daemon" ]] ||
      fail "the daemon is not in its leaf group"
  fi

  step "cluster root, type, resource"
  tqcluster init
  tqcluster type add /usr/share/tqcluster/types/ORVT.ovmq
  confdir=/srv/mq/instances/b1
  mkdir -p "$confdir/props"
  port=$((20000 + RANDOM % 20000))
  password="install-secret-$RANDOM$RANDOM"
  cat >"$confdir/props/config.properties" <<PROPS
listen.host=127.0.0.1
listen.port=$port
admin.user=admin
admin.password=$password
PROPS
  printf 'Password %s\n' "$password" >"$confdir/tqovmqconfig"
  chmod 0600 "$confdir/tqovmqconfig"
  tqcluster resource create mq1 -g mq-rg -t ORVT.ovmq \
    -p Network_resources_used=127.0.0.1 -p Port_list="$port/tcp" \
    -p Confdir_list="$confdir" -p Broker_Name=b1 -p Broker_User=admin \
    -p Smooth_shutdown=true -p Start_timeout=60 -p Stop_timeout=20

  step "validate, online, status, offline"
  /opt/ORVTtqovmq/bin/ovmq_validate -R mq1 -G mq-rg -T ORVT.ovmq
  tqcluster resource online mq1
  status=$(tqcluster status mq1 --json)
  jq -e '.status == 0' <<<"$status" >/dev/null || fail "not online: $status"
  # The broker's tree as the daemon holds it (other brokers may run on this
  # machine, outside the chroot).
  mapfile -t tree < <(jq -r '.processes[] | select(.kind == 0) | .pids[]' <<<"$status")
  broker=
  for p in "${tree[@]}"; do
    [[ $(cat "/proc/$p/comm" 2>/dev/null) == orvbrokerd ]] && broker=$p
  done
  [[ -n $broker ]] || fail "no broker in the resource's tree: $status"
  tqcluster status mq1
  # The metrics file, where the unit points the daemon: the node exporter's
  # textfile directory, readable by its user.
  prom=/var/lib/prometheus/node-exporter/tqcluster.prom
  grep -q 'tqcluster_resource_state{resource="mq1",group="mq-rg",type="ORVT.ovmq",state="online"} 1' \
    "$prom" || fail "the metrics file does not show mq1 online: $(cat "$prom" 2>&1)"
  [[ $(stat -c %a "$prom") == 644 ]] || fail "the metrics file is $(stat -c %a "$prom")"

  step "dpkg -r is refused while a resource is online"
  if dpkg -r "$pkg" >/tmp/remove.out 2>&1; then
    cat /tmp/remove.out >&2
    fail "dpkg -r removed the package under an online resource"
  fi
  cat /tmp/remove.out
  grep -q 'not offline: mq1 (online)' /tmp/remove.out || fail "the refusal does not name mq1"
  [[ $(dpkg-query -W -f='${db:Status-Status}' "$pkg") == installed ]] ||
    fail "state after the refused removal: $(dpkg-query -W -f='${Status}' "$pkg")"
  [[ $(tqcluster status mq1 --json | jq -r .state) == online ]] || fail "mq1 is no longer online"

  step "logrotate rotates the framework log; the daemon writes the new one"
  logrotate -f -s /tmp/logrotate.state /etc/logrotate.d/"$pkg"
  log=/var/lib/tqcluster/log/messages
  [[ -s $log.1 ]] || fail "no rotated log"
  grep -q 'mq1' "$log.1" || fail "the rotated log lacks the resource's lines"

  tqcluster resource offline mq1
  grep -q 'mq1.*stop' "$log" || fail "the daemon did not write the new log after the rotation"
  grep -q 'mq1.*stop' "$log.1" && fail "the offline went to the rotated log"
  [[ $(stat -c %a "$log") == 600 ]] || fail "the new log is $(stat -c %a "$log")"
  status=$(tqcluster status mq1 --json)
  jq -e '.status == 1' <<<"$status" >/dev/null || fail "not offline: $status"
  for p in "${tree[@]}"; do
    kill -0 "$p" 2>/dev/null && fail "process $p of the broker's tree still runs"
  done
  if grep -rqF "$password" /var/lib/tqcluster/log /tmp/tqclusterd.err; then
    fail "the password reached a log"
  fi

  step "dpkg -r keeps the cluster root"
  # The daemon keeps running, as one started by hand would.
  dpkg -r "$pkg"
  [[ $(dpkg-query -W -f='${Status}' "$pkg") == "deinstall ok config-files" ]] ||
    fail "state after -r: $(dpkg-query -W -f='${Status}' "$pkg")"
  # Conffiles (the logrotate rule) stay until the purge.
  while read -r f; do
    [[ $f == /etc/* ]] && continue
    [[ -e $f || -L $f ]] && fail "$f is left after dpkg -r"
  done <<<"$files"
  [[ -e /etc/logrotate.d/$pkg ]] || fail "dpkg -r removed the logrotate rule"
  tqdb=$(find /var/lib/tqcluster -maxdepth 1 -type f | head -n 1)
  [[ -n $tqdb ]] || fail "dpkg -r removed the registry"
  [[ -d /var/lib/tqcluster/log ]] || fail "dpkg -r removed the log"

  step "dpkg -P keeps a root that a running daemon uses"
  dpkg -P "$pkg" 2>/tmp/purge.err || { cat /tmp/purge.err >&2; fail "dpkg -P failed"; }
  cat /tmp/purge.err
  grep -q '/var/lib/tqcluster is kept: a running tqclusterd still uses it' /tmp/purge.err ||
    fail "no word about the kept root"
  [[ -f /var/lib/tqcluster/registry.db ]] || fail "dpkg -P deleted the registry of a running daemon"
  kill -0 "$daemon_pid" || fail "the daemon did not survive the purge"
  [[ -e $prom ]] && fail "dpkg -P left the metrics file"
  cleanup
  daemon_pid=
  [[ -e $sock ]] && fail "the daemon left its socket"

  step "dpkg -i, dpkg -P with nothing running removes everything"
  dpkg -i "$deb" >/dev/null
  # A container's own cluster root at the same path (another mount
  # namespace, started before the chroot) with a process in it is no user
  # of this one, although its path reads the same.
  [[ $(readlink "/proc/$container/cwd" 2>/dev/null) == /var/lib/tqcluster ]] ||
    fail "the container's process does not show /var/lib/tqcluster as its directory"
  dpkg -P "$pkg" 2>/tmp/purge.err || { cat /tmp/purge.err >&2; fail "dpkg -P failed"; }
  grep -q 'still uses it' /tmp/purge.err && fail "a process of another mount namespace kept the root: $(cat /tmp/purge.err)"
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q installed &&
    fail "still known after -P"
  [[ -e /var/lib/tqcluster ]] && fail "dpkg -P left /var/lib/tqcluster"
  [[ -e /etc/systemd/system/multi-user.target.wants/tqclusterd.service ]] &&
    fail "dpkg -P left the unit enabled"
  [[ -e /etc/logrotate.d/$pkg ]] && fail "dpkg -P left the logrotate rule"
  [[ -e /opt/ORVTtqovmq ]] && fail "dpkg -P left /opt/ORVTtqovmq"
  [[ -e /usr/share/tqcluster ]] && fail "dpkg -P left /usr/share/tqcluster"
  echo "installed-package test passed"
  exit 0
fi

# ---- second stage: in the private mount namespace ----
if [[ ${1-} == --inner ]]; then
  work=$2 deb=$3 standin=$4
  mount -t tmpfs ovmq-install "$work"
  mkdir "$work/upper" "$work/work" "$work/root"
  mount -t overlay ovmq-install-root -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$work/root"
  r=$work/root
  mount --rbind /proc "$r/proc"
  mount --rbind /sys "$r/sys"
  mount --rbind /dev "$r/dev"
  mount -t tmpfs ovmq-install-tmp "$r/tmp"
  mount -t tmpfs ovmq-install-run "$r/run"
  mkdir -p "$r/tmp/pkg"
  cp "$deb" "$r/tmp/pkg/"
  cp "$0" "$r/tmp/pkg/install_test.sh"
  for p in orvbrokerd orvcmd; do
    : >"$r/usr/bin/$p"
    mount --bind "$standin/$p" "$r/usr/bin/$p"
  done
  # A container of this host: its own mount namespace and root (a tmpfs
  # with the host's /usr), in which a process works in its own
  # /var/lib/tqcluster.
  mkdir "$work/container"
  # shellcheck disable=SC2016  # expanded by the inner shell
  unshare --mount --propagation private sh -c '
    set -e
    c=$1
    mount -t tmpfs ovmq-install-container "$c"
    mkdir -p "$c/usr" "$c/old" "$c/var/lib/tqcluster"
    mount --rbind /usr "$c/usr"
    for d in bin lib lib64 sbin; do ln -s "usr/$d" "$c/$d"; done
    cd "$c"
    pivot_root . old
    cd /var/lib/tqcluster
    exec sleep 600' sh "$work/container" &
  container=$!
  for _ in $(seq 200); do
    [[ $(readlink "/proc/$container/cwd" 2>/dev/null) == /var/lib/tqcluster ]] && break
    sleep 0.05
  done
  rc=0
  chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    bash /tmp/pkg/install_test.sh --chroot "/tmp/pkg/${deb##*/}" "$container" || rc=$?
  kill "$container" 2>/dev/null || true
  wait "$container" 2>/dev/null || true
  exit "$rc"
fi

# ---- first stage: on the host ----
[[ $# -eq 2 ]] || { say "usage: $prog DEB STANDIN_DIR"; exit 64; }
deb=$(realpath "$1") standin=$(realpath "$2")
if [[ $(id -u) != 0 ]] || ! command -v unshare >/dev/null; then
  say "skipped: needs root and unshare"
  exit 77
fi
pkg=$(dpkg-deb -f "$deb" Package)
# What the test must leave exactly as it is.
host_state() {
  md5sum /var/lib/dpkg/status
  dpkg-query -W -f='${Status}\n' "$pkg" 2>&1 || true
  local f
  for f in /usr/bin/tqcluster /usr/sbin/tqclusterd /lib/systemd/system/tqclusterd.service \
    /etc/systemd/system/multi-user.target.wants/tqclusterd.service /opt/ORVTtqovmq \
    /usr/share/tqcluster /var/lib/tqcluster /srv/mq /usr/bin/orvbrokerd /usr/bin/orvcmd; do
    if [[ -e $f || -L $f ]]; then echo "present $f"; else echo "absent $f"; fi
  done
}
before=$(host_state)
work=$(mktemp -d /tmp/ovmq-install.XXXXXX)
rc=0
unshare --mount --propagation private bash "$0" --inner "$work" "$deb" "$standin" || rc=$?
rmdir "$work"
after=$(host_state)
if [[ $before != "$after" ]]; then
  say "FAILED: the host changed:"
  diff <(echo "$before") <(echo "$after") >&2 || true
  exit 1
fi
exit "$rc"
