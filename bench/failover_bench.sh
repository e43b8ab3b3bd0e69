#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# failover_bench.sh BUILD_DIR SOURCE_DIR [ROUNDS]
#
# Node-loss failover on the three-node test cluster (tests/pacemaker/
# cluster.sh), inside tests/e2e/in_namespace.sh: each round starts a fresh
# cluster, kills the node that runs the broker group (a Pacemaker Dummy is
# kept on the same node) and measures, from the kill, in the same run:
#   broker  the greeting answering again at the floating address
#   start   Pacemaker reporting the broker running on another node (its
#           start operation complete)
#   dummy   Pacemaker reporting the Dummy running on another node
# and prints each round, the medians and their ratios (broker / dummy, the
# greeting; start / dummy, the start operation, target at most 1.2).
set -u
rounds=${3:-3}
# shellcheck source=/dev/null
source "$2/tests/pacemaker/cluster.sh"
trap cl_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

median() { sort -n | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }

results=$(mktemp)
printf '%-6s %10s %10s %10s %7s %7s\n' round broker_ms start_ms dummy_ms ratio start_ratio
for r in $(seq 1 "$rounds"); do
  cl_init "$1" "$2"
  if ! cl_start || ! cl_wait_running 30 dummy; then
    echo "round $r: the cluster did not come up" >&2
    cl_cleanup
    continue
  fi
  active=$(cl_locate)
  via=$(cl_other "$active")
  for _ in $(seq 1 100); do [[ $(cl_greeting) == "ORVBROKER READY" ]] && break; sleep 0.05; done
  # Faults go in only once the membership has settled.
  sleep 3
  t0=$(cl_now_ms)
  cl_kill "$active"
  # Both clocks run at once, each polling its own signal.
  (
    while (($(cl_now_ms) - t0 < 60000)); do
      [[ $(cl_greeting) == "ORVBROKER READY" ]] && { echo $(($(cl_now_ms) - t0)); exit; }
      sleep 0.02
    done
    echo -1
  ) >"$CL_DIR/broker.ms" &
  pb=$!
  located() { # RESOURCE: ms until Pacemaker shows it on another node
    while (($(cl_now_ms) - t0 < 60000)); do
      where=$(cl_locate "$1" "$via")
      [[ -n $where && $where != "$active" ]] && { echo $(($(cl_now_ms) - t0)); return; }
      sleep 0.02
    done
    echo -1
  }
  located dummy >"$CL_DIR/dummy.ms" &
  pd=$!
  located mq >"$CL_DIR/start.ms" &
  ps=$!
  wait "$pb" "$pd" "$ps"
  b=$(cat "$CL_DIR/broker.ms") d=$(cat "$CL_DIR/dummy.ms") st=$(cat "$CL_DIR/start.ms")
  ratio=$(awk -v b="$b" -v d="$d" 'BEGIN {if (b > 0 && d > 0) printf "%.2f", b / d; else print "-"}')
  sratio=$(awk -v b="$st" -v d="$d" 'BEGIN {if (b > 0 && d > 0) printf "%.2f", b / d; else print "-"}')
  printf '%-6s %10s %10s %10s %7s %7s\n' "$r" "$b" "$st" "$d" "$ratio" "$sratio"
  ((b > 0 && d > 0 && st > 0)) && echo "$b $d $st" >>"$results"
  cl_cleanup
done
if [[ -s $results ]]; then
  mb=$(awk '{print $1}' "$results" | median)
  md=$(awk '{print $2}' "$results" | median)
  ms=$(awk '{print $3}' "$results" | median)
  printf '%-6s %10s %10s %10s %7s %7s\n' median "$mb" "$ms" "$md" "$(awk -v b="$mb" -v d="$md" 'BEGIN {printf "%.2f", b / d}')" \
    "$(awk -v b="$ms" -v d="$md" 'BEGIN {printf "%.2f", b / d}')"
fi
rm -f "$results"
