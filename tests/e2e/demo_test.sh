#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# demo_test.sh BUILD_DIR SOURCE_DIR
#
# Runs the demo's cluster script (what `bash scripts/demo.sh` runs once it
# has built) in the namespace of the stand-in broker, and checks that it ran
# to its end and that its story happened, in order: the refused create, the
# online, the recoveries, the fault with its exit status, the clear, the
# restart after the crash, the offline and the password found nowhere.
set -u
build=$1
src=$2
out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT

sh "$src/tests/e2e/in_namespace.sh" "$build/testbroker" "$build/po/locale" -- \
  bash "$src/scripts/demo_cluster.sh" "$build" "$src/cluster/types" >"$out" 2>&1
rc=$?
if ((rc == 2)); then
  cat "$out"
  exit 2  # cannot run here (not root): skipped
fi
failed=0
if ((rc != 0)); then
  echo "FAIL: the demo exited $rc"
  failed=1
fi
# Each line (a basic regular expression) must follow the one before it.
at=0
for want in \
  '(refused, exit 1)' \
  'created resource mq1' \
  'resource mq1 is online' \
  'recovery restart succeeded' \
  'faulted, taken offline: complete failure' \
  '(exit status 5)' \
  'listening on [0-9]*: 0 sockets' \
  'mq1 cleared: offline' \
  'resource mq1 is online' \
  'killed, broker [0-9]* started in its place' \
  'resource mq1 is offline' \
  '(exit status 3)' \
  'password not found in the log or the registry'; do
  n=$(tail -n +"$((at + 1))" "$out" | grep -n -m 1 -e "$want" | cut -d: -f1)
  if [[ -z $n ]]; then
    echo "FAIL: no line '$want' after line $at of the demo's output"
    failed=1
    break
  fi
  at=$((at + n))
done
if ((failed)); then
  echo "--- the demo's output"
  cat "$out"
  exit 1
fi
echo "the demo ran to its end"
