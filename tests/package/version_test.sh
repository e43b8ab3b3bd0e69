#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Every program prints "<name> <version>" for --version, with the version of
# the build, which is also the newest entry of debian/changelog.
# version_test.sh VERSION CHANGELOG PROGRAM...
set -eu
version=$1 changelog=$2
shift 2
top=$(head -n 1 "$changelog")
case $top in
  *"($version)"*) ;;
  *) echo "debian/changelog's newest entry is not $version: $top" >&2; exit 1 ;;
esac
for p in "$@"; do
  got=$("$p" --version)
  want="$(basename "$p") $version"
  if [ "$got" != "$want" ]; then
    echo "$p --version: '$got', expected '$want'" >&2
    exit 1
  fi
done
