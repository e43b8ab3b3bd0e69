# SPDX-License-Identifier: GPL-2.0-or-later
# shellcheck shell=bash
# Shell helpers of the daemon benchmarks (sourced).

sample() { printf '%s\t%s\n' "$1" "$2" >>"$OVMQ_BENCH_SAMPLES"; }
now_ns() { date +%s%N; }
host_of() { echo "127.0.$(($1 / 250)).$(($1 % 250 + 1))"; }

# end_daemon PID ROOT: a daemon whose root goes ends every tree it
# supervises and exits; killed outright it would leave the brokers behind.
end_daemon() {
  rm -rf "$2"
  for _ in $(seq 100); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
