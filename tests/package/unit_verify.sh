#!/bin/sh
# systemd-analyze verify accepts the built unit without a word of complaint
# (it exits 0 on unknown keys too, so any output fails). The daemon's path is
# the build's, as the installed one need not exist here.
# unit_verify.sh UNIT DAEMON
set -eu
unit=$1 daemon=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=[^ ]*|ExecStart=$daemon|" "$unit" > "$dir/tqclusterd.service"
if ! out=$(systemd-analyze verify --man=no "$dir/tqclusterd.service" 2>&1); then
  printf '%s\n' "$out" >&2
  exit 1
fi
if [ -n "$out" ]; then
  printf 'unexpected output:\n%s\n' "$out" >&2
  exit 1
fi
grep -qx 'Type=notify' "$dir/tqclusterd.service"
grep -qx 'Delegate=yes' "$dir/tqclusterd.service"
grep -qx 'KillMode=process' "$dir/tqclusterd.service"
