#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# systemd-analyze verify accepts the built unit without a word of complaint
# (it exits 0 on unknown keys too, so any output fails), the settings the
# daemon and a clean shutdown rely on are there, and the exposure that
# systemd-analyze security rates stays at the level the guide reports. The
# programs' paths are the build's, as the installed ones need not exist here.
# unit_verify.sh UNIT DAEMON STOP_COMMAND
set -eu
unit=$1 daemon=$2 stop=$3
# The exposure docs/operations.md reports, in tenths.
exposure=57
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed -e "s|^ExecStart=[^ ]*|ExecStart=$daemon|" -e "s|^ExecStop=[^ ]*|ExecStop=$stop|" \
  "$unit" > "$dir/tqclusterd.service"
if ! out=$(systemd-analyze verify --man=no "$dir/tqclusterd.service" 2>&1); then
  printf '%s\n' "$out" >&2
  exit 1
fi
if [ -n "$out" ]; then
  printf 'unexpected output:\n%s\n' "$out" >&2
  exit 1
fi
for line in Type=notify Delegate=yes KillMode=process Wants=network-online.target \
  'After=local-fs.target remote-fs.target network-online.target' LimitNOFILE=1048576 \
  TimeoutStopSec=11min; do
  grep -qx "$line" "$dir/tqclusterd.service" || { echo "missing: $line" >&2; exit 1; }
done
if ! systemd-analyze security --offline=yes --threshold="$exposure" \
  "$dir/tqclusterd.service" >"$dir/security" 2>&1; then
  tail -n 1 "$dir/security" >&2
  echo "the exposure rose above $exposure/10" >&2
  exit 1
fi
