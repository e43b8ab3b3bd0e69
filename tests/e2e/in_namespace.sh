#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# in_namespace.sh STANDIN_DIR [LOCALE_DIR] -- COMMAND [ARGS...]
#
# Runs COMMAND in a new private mount namespace in which /usr/bin is a
# read-only overlay whose top layer holds orvbrokerd and orvcmd copied from
# STANDIN_DIR, and, when LOCALE_DIR is given, /opt is a read-only overlay that
# adds /opt/ORVTtqovmq/lib/locale with LOCALE_DIR bind-mounted on it. The
# host's mounts, /usr/bin and /opt are never changed; the copies live in a
# temporary directory that is removed afterwards.
#
# Exit status: COMMAND's, or 2 when it cannot run here (not root, no
# unshare), 3 when setting up the mounts failed, 64 for bad arguments.
set -u

prog=${0##*/}
say() { printf '%s: %s\n' "$prog" "$*" >&2; }

if [ "${1-}" = --inner ]; then
  # Second stage, already inside the new namespace:
  # --inner STAGE LOCALE_DIR_OR_EMPTY COMMAND [ARGS...]
  stage=$2
  locale=$3
  shift 3
  mount -t overlay ovmq-usr-bin -o "lowerdir=$stage/bin:/usr/bin" /usr/bin ||
    { say "cannot mount the overlay on /usr/bin"; exit 3; }
  if [ -n "$locale" ]; then
    mount -t overlay ovmq-opt -o "lowerdir=$stage/opt:/opt" /opt ||
      { say "cannot mount the overlay on /opt"; exit 3; }
    mount --bind "$locale" /opt/ORVTtqovmq/lib/locale ||
      { say "cannot bind the locale directory"; exit 3; }
  fi
  OVMQ_IN_NAMESPACE=1
  export OVMQ_IN_NAMESPACE
  exec "$@"
fi

usage() {
  say "usage: $prog STANDIN_DIR [LOCALE_DIR] -- COMMAND [ARGS...]"
  exit 64
}

[ $# -ge 3 ] || usage
standin=$1
shift
locale=
if [ "$1" != -- ]; then
  locale=$1
  shift
fi
[ "${1-}" = -- ] || usage
shift
[ $# -ge 1 ] || usage

if [ "$(id -u)" != 0 ]; then
  say "refusing to run: a private mount namespace needs root"
  exit 2
fi
if ! command -v unshare >/dev/null 2>&1; then
  say "refusing to run: unshare is not installed"
  exit 2
fi

for p in orvbrokerd orvcmd; do
  if [ ! -f "$standin/$p" ] || [ ! -x "$standin/$p" ]; then
    say "no executable $p in $standin"
    exit 64
  fi
done
if [ -n "$locale" ]; then
  [ -d "$locale" ] || { say "no locale directory $locale"; exit 64; }
  [ -d /opt ] || { say "/opt does not exist on this host"; exit 3; }
  locale=$(cd "$locale" && pwd -P) || exit 64
fi

case $0 in
  /*) self=$0 ;;
  *) self=$(pwd -P)/$0 ;;
esac

stage=$(mktemp -d "${TMPDIR:-/tmp}/ovmq-ns.XXXXXX") || { say "cannot create a temporary directory"; exit 3; }
trap 'rm -rf "$stage"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
case $stage in
  *[:,]*) say "temporary directory $stage holds ':' or ','; set TMPDIR"; exit 3 ;;
esac
if ! { mkdir -p "$stage/bin" "$stage/opt/ORVTtqovmq/lib/locale" &&
  cp "$standin/orvbrokerd" "$standin/orvcmd" "$stage/bin/" &&
  chmod 0755 "$stage/bin/orvbrokerd" "$stage/bin/orvcmd"; }; then
  say "cannot stage the stand-in programs"
  exit 3
fi

unshare --mount --propagation private -- /bin/sh "$self" --inner "$stage" "$locale" "$@"

status=$?
exit "$status"
