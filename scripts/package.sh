#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the Debian package from a copy of the working tree (the source tree
# stays clean) and checks it with lintian, which must report no errors.
# scripts/package.sh [OUTDIR]   (default build-deb/); the .deb lands there.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build-deb}")
rm -rf "$out"
mkdir -p "$out/src"
# The tracked and new files, without build directories or ignored files
# (outside a git checkout: everything but the build directories).
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    tar --null -T - -cf - | tar -xf - -C "$out/src"
else
  tar --exclude='./build*' --exclude='./.git' -cf - . | tar -xf - -C "$out/src"
fi
(cd "$out/src" && dpkg-buildpackage -us -uc -b -j"$(nproc)" > "$out/build.log" 2>&1) || {
  tail -n 50 "$out/build.log" >&2
  exit 1
}
changes=$(echo "$out"/*.changes)
# Errors fail; warnings and the rest are printed for the log.
lintian --fail-on error --tag-display-limit 0 "$changes" | tee "$out/lintian.txt"
ls "$out"/*.deb
