#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Writes the benchmark report from one run's results directory.

    report.py RESULTS_DIR REPORT_MD PLOTS_DIR

RESULTS_DIR holds what scripts/bench.sh collected: samples.tsv (key, value
per repeated run), Google Benchmark exports (*.gbench.json), hyperfine
exports (*.hyperfine.json), steps.tsv (step, exit status, seconds),
commands.txt, machine.txt, skipped.tsv and strace summaries (profile-*.txt).
Every comparison gives the median, minimum and maximum of its runs, the
anchor's figure from the same run, their ratio, the target and whether it is
met. Growth series get an exponent per size step from a least-squares fit of
log(total cost) on log(size) over the runs of both sizes: about 1 is linear,
below 1 a fixed cost being spread, above 1.15 the cost per item rising.
Plots are SVG, drawn by gnuplot.
"""
import json
import math
import os
import re
import statistics
import subprocess
import sys
from collections import defaultdict

RISE = 1.15  # exponent above which the cost per item is said to rise


def read(path):
    with open(path) as f:
        return f.read()


def load(results):
    s = defaultdict(list)
    path = os.path.join(results, "samples.tsv")
    if os.path.exists(path):
        for line in read(path).splitlines():
            parts = line.rstrip("\n").split("\t")
            if len(parts) == 2:
                try:
                    s[parts[0]].append(float(parts[1]))
                except ValueError:
                    pass
    for name in sorted(os.listdir(results)):
        full = os.path.join(results, name)
        if name.endswith(".gbench.json"):
            prefix = name[: -len(".gbench.json")]
            try:
                data = json.loads(read(full))
            except ValueError:
                continue
            for b in data.get("benchmarks", []):
                if b.get("run_type") != "iteration":
                    continue
                scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b.get("time_unit", "ns")]
                fn = b.get("run_name", b["name"]).split("/")[0]
                s[f"{prefix}.{fn}.us"].append(b["real_time"] * scale)
                s[f"{prefix}.{fn}.cpu_us"].append(b["cpu_time"] * scale)
        elif name.endswith(".hyperfine.json"):
            try:
                data = json.loads(read(full))
            except ValueError:
                continue
            for r in data.get("results", []):
                s[f"hf.{r['command']}.ms"].extend(t * 1e3 for t in r["times"])
    return s


def med(v):
    return statistics.median(v) if v else None


def fmt(x, unit=""):
    if x is None:
        return "n/a"
    a = abs(x)
    if a >= 1000:
        t = f"{x:,.0f}"
    elif a >= 100:
        t = f"{x:.0f}"
    elif a >= 10:
        t = f"{x:.1f}"
    elif a >= 1:
        t = f"{x:.2f}"
    else:
        t = f"{x:.3f}"
    return f"{t} {unit}".strip()


def spread(v, unit):
    if not v:
        return "n/a"
    return f"{fmt(med(v), unit)} ({fmt(min(v))}–{fmt(max(v))}, n={len(v)})"


def step_exponents(sizes, series):
    """Per consecutive size pair, the least-squares slope of log(total) on
    log(size) over every run of both sizes."""
    out = []
    for a, b in zip(sizes, sizes[1:]):
        pts = [(math.log(n), math.log(v)) for n in (a, b) for v in series.get(n, []) if v > 0]
        if len({p[0] for p in pts}) < 2:
            continue
        mx = sum(p[0] for p in pts) / len(pts)
        my = sum(p[1] for p in pts) / len(pts)
        sxx = sum((p[0] - mx) ** 2 for p in pts)
        sxy = sum((p[0] - mx) * (p[1] - my) for p in pts)
        out.append((a, b, sxy / sxx))
    return out


def growth_text(sizes, series):
    steps = step_exponents(sizes, series)
    if not steps:
        return "not enough sizes to fit"
    parts = ", ".join(f"{a}→{b}: {e:.2f}" for a, b, e in steps)
    rising = [(a, b, e) for a, b, e in steps if e > RISE]
    if rising:
        a, b, e = rising[0]
        return f"cost per item rises at {a}→{b} (exponent {e:.2f}; per step {parts})"
    return f"linear (exponent per step {parts})"


class Report:
    def __init__(self, results, plots):
        self.results = results
        self.plots = plots
        self.s = load(results)
        self.rows = []  # (figure, ours, anchor, ratio, target, verdict)
        self.notes = []  # extra paragraphs
        self.growth = []  # (series, text)
        self.missing = []
        self.profiled = []  # (figure, where the time goes) of missed targets
        self.steps = {}
        p = os.path.join(results, "steps.tsv")
        if os.path.exists(p):
            for line in read(p).splitlines():
                f = line.split("\t")
                if len(f) >= 3:
                    self.steps[f[0]] = (int(f[1]), float(f[2]))
        self.skipped = []
        p = os.path.join(results, "skipped.tsv")
        if os.path.exists(p):
            for line in read(p).splitlines():
                f = line.split("\t", 1)
                if len(f) == 2:
                    self.skipped.append(f)

    def v(self, key):
        return self.s.get(key, [])

    def profile(self, name):
        """One line from an strace -c summary: the syscalls taking the most
        time, with their calls."""
        p = os.path.join(self.results, f"profile-{name}.txt")
        if not os.path.exists(p):
            return None
        lines = read(p).splitlines()
        if lines and lines[0].startswith("# perf"):
            top = ", ".join(lines[1:6])
            return f"perf record, share of samples: {top}"
        rows = []
        cycles = None
        for line in lines:
            if line.startswith("# cycles "):
                cycles = int(line.split()[2])
            m = re.match(r"\s*([\d.]+)\s+([\d.]+)\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", line)
            if m and m.group(4) != "total":
                rows.append((float(m.group(1)), int(m.group(3)), m.group(4)))
        rows.sort(reverse=True)
        if not rows:
            return None
        if cycles:
            top = ", ".join(f"{name} {pct:.0f}% ({calls / cycles:g}/cycle)" for pct, calls, name in rows[:6])
            return f"strace -c over {cycles} cycles, share of syscall time: {top}"
        top = ", ".join(f"{name} {pct:.0f}% ({calls} calls)" for pct, calls, name in rows[:6])
        return f"strace -c, share of syscall time: {top}"

    def add(self, figure, ours, unit, anchor=None, anchor_label="", target=None, step=None,
            where=None):
        """target: ("ratio", x) figure/anchor at most x; ("max", x) figure
        at most x in unit; ("info", None) shown only."""
        if not ours:
            why = "could not run"
            if step and step in self.steps and self.steps[step][0] != 0:
                why = f"could not run (step {step} exited {self.steps[step][0]})"
            self.missing.append(figure)
            self.rows.append((figure, why, anchor_label or "", "", self.target_text(target, unit), "NOT RUN"))
            return
        m = med(ours)
        a = med(anchor) if anchor else None
        ratio = m / a if a else None
        kind, x = target if target else ("info", None)
        if kind == "ratio":
            met = ratio is not None and ratio <= x
        elif kind == "max":
            met = m <= x
        else:
            met = None
        verdict = "shown" if met is None else ("met" if met else "missed")
        if met is False and where:
            line = self.profile(where)
            if line:
                verdict += " (see where the time goes)"
                self.profiled.append((figure, line))
        anchor_text = f"{anchor_label}: {spread(anchor, unit)}" if anchor else anchor_label
        self.rows.append((figure, spread(ours, unit), anchor_text,
                          f"{ratio:.2f}x" if ratio is not None else "", self.target_text(target, unit),
                          verdict))

    @staticmethod
    def target_text(target, unit):
        if not target or target[0] == "info":
            return "—"
        if target[0] == "ratio":
            return f"≤ {target[1]:g}x"
        return f"≤ {fmt(target[1], unit)}"

    # Plots ---------------------------------------------------------------
    def plot(self, name, title, xlabel, ylabel, curves, logy=True):
        """curves: [(label, {size: [values]})]; medians are drawn."""
        curves = [(l, c) for l, c in curves if any(c.values())]
        if not curves:
            return None
        os.makedirs(self.plots, exist_ok=True)
        data = os.path.join(self.results, f"plot-{name}.dat")
        with open(data, "w") as f:
            for label, c in curves:
                f.write(f'"{label}"\n')
                for n in sorted(c):
                    if c[n]:
                        f.write(f"{n} {med(c[n])} {min(c[n])} {max(c[n])}\n")
                f.write("\n\n")
        svg = os.path.join(self.plots, f"{name}.svg")
        plots = ", ".join(
            f"'{data}' index {i} using 1:2:3:4 with yerrorlines title columnheader(1)"
            for i in range(len(curves)))
        script = "\n".join([
            "set terminal svg size 720,440 dynamic font 'sans,11'",
            f"set output '{svg}'",
            f"set title '{title}'",
            f"set xlabel '{xlabel}'",
            f"set ylabel '{ylabel}'",
            "set logscale x",
            "set logscale y" if logy else "",
            "set key top left",
            "set grid",
            f"plot {plots}",
        ])
        try:
            subprocess.run(["gnuplot"], input=script, text=True, check=True, capture_output=True)
        except (OSError, subprocess.CalledProcessError) as e:
            self.notes.append(f"Plot {name} could not be drawn: {e}")
            return None
        return os.path.basename(svg)

    # The comparisons -----------------------------------------------------
    def build(self):
        v = self.v
        self.add("one probe: `svc_probe` through libtqds", v("probe.BM_SvcProbe.us"), "µs",
                 v("probe.BM_BareProbe.us"), "bare connect, poll, read, close", ("ratio", 1.1), "probe")

        sizes = sorted({int(k.split(".")[1]) for k in self.s if re.match(r"cycle\.\d+\.agent\.wall_us$", k)})
        wall_a = {n: v(f"cycle.{n}.agent.wall_us") for n in sizes}
        wall_b = {n: v(f"cycle.{n}.bare.wall_us") for n in sizes}
        cpu_a = {n: v(f"cycle.{n}.agent.cpu_us") for n in sizes}
        cpu_b = {n: v(f"cycle.{n}.bare.cpu_us") for n in sizes}
        if not sizes:
            self.add("probe cycle, wall", [], "µs", step="cycle")
        for n in sizes:
            target = ("ratio", 2.0) if n == 1 else ("info", None)
            self.add(f"probe cycle of {n} address{'es' if n > 1 else ''}, wall (`ovmq_probe`)", wall_a[n], "µs",
                     wall_b[n], f"{n} bare probe{'s' if n > 1 else ''} after the same sleep + 1 Unix-socket "
                     "round trip", target, "cycle", "cycle")
            self.add(f"probe cycle of {n} address{'es' if n > 1 else ''}, CPU (probe + daemon)", cpu_a[n], "µs",
                     cpu_b[n], "the floor's CPU (prober + answering end)", ("info", None), "cycle")
        if len(sizes) >= 2:
            lo, hi = sizes[0], sizes[-1]
            # Cost per added address: the slope between the smallest and the
            # largest cycle, from each run's median.
            per_a = [(med(wall_a[hi]) - med(wall_a[lo])) / (hi - lo)]
            per_b = [(med(wall_b[hi]) - med(wall_b[lo])) / (hi - lo)]
            self.add(f"probe cycle, wall per added address ({lo}→{hi})", per_a, "µs", per_b,
                     "bare probe per address", ("ratio", 1.2), "cycle")
            self.growth.append(("probe cycle wall (`ovmq_probe`)", growth_text(sizes, wall_a)))
            self.growth.append(("probe cycle CPU (probe + daemon)", growth_text(sizes, cpu_a)))
            self.growth.append(("bare probes, wall (anchor)", growth_text(sizes, wall_b)))
        self.cycle_plots = [
            self.plot("probe-cycle-wall", "Probe cycle, wall time", "addresses per cycle", "µs per cycle",
                      [("ovmq_probe", wall_a), ("bare probes", wall_b)]),
            self.plot("probe-cycle-cpu", "Probe cycle, CPU time", "addresses per cycle", "µs per cycle",
                      [("ovmq_probe + tqclusterd", cpu_a), ("bare probes", cpu_b)]),
        ]

        one_cycle = v("cycle.1.agent.wall_us")
        one_cycle_ms = [x / 1e3 for x in one_cycle]
        for label, key in (("bash /dev/tcp", "shell.bash"), ("nc", "shell.nc"), ("socat", "shell.socat")):
            self.add(f"shell agent's monitor of one address: {label} (whole process)", v(f"hf.{key}.ms"), "ms",
                     one_cycle_ms, "one `ovmq_probe` cycle", ("info", None), "shell")

        # The idle monitor after some cycles, per probe interval measured;
        # older runs have one figure after the first cycle.
        intervals = sorted({int(m.group(1)) for k in self.s
                            for m in [re.match(r"memory\.probe_(\d+)s_steady\.pss_kb$", k)] if m})
        variants = [(f"memory.probe_{i}s_steady", f", probe interval {i} s, after three cycles")
                    for i in intervals] or [("memory.probe", "")]
        for key, what in variants:
            self.add(f"idle `ovmq_probe` PSS{what}", v(f"{key}.pss_kb"), "kB", v("memory.shell_loop.pss_kb"),
                     "bash probe loop (bash + sleep)", ("max", 600), "probe")
            self.add(f"idle `ovmq_probe` RSS{what}", v(f"{key}.rss_kb"), "kB", v("memory.shell_loop.rss_kb"),
                     "bash probe loop (bash + sleep)", ("max", 3072), "probe")
        if v("report.daemon_cpu_us"):
            self.add("a cycle's report through tqclusterd, CPU of the monitor", v("report.daemon_cpu_us"), "µs",
                     v("report.direct_cpu_us"), "registry written directly", ("info", None), "probe")

        self.add("crash to restart under tqclusterd (process ran 1.1 s)", v("pmf.restart_old.tqclusterd"), "ms",
                 v("pmf.restart_old.bare"), "bare respawn loop", ("ratio", 1.5), "pmf")
        self.add("crash to restart: s6-supervise (process ran 1.1 s)", v("pmf.restart_old.s6"), "ms",
                 v("pmf.restart_old.bare"), "bare respawn loop", ("info", None), "pmf")
        self.add("crash to restart under tqclusterd (died right after start)", v("pmf.restart_new.tqclusterd"),
                 "ms", v("pmf.restart_new.bare"), "bare respawn loop", ("ratio", 1.5), "pmf")
        self.add("100 trees killed at once until all run again, under tqclusterd", v("pmf.burst_kill.tqclusterd"),
                 "ms", v("pmf.burst_kill.bare"), "posix_spawn and a cgroup move of as many", ("ratio", 1.5), "pmf")
        self.add("stop (SIGTERM) of a tree: tqclusterd reply after the last exit",
                 v("pmf.stop_after_exit.tqclusterd"), "ms", None, "", ("max", 2.0), "pmf")
        self.add("stop (SIGTERM) of a tree: tqclusterd request to reply", v("pmf.stop.tqclusterd"), "ms",
                 v("pmf.stop.s6"), "`s6-svc -wd -d`", ("info", None), "pmf")
        self.add("`ovmq_svc_stop` of a broker that exits on SIGTERM", v("stop.svc_stop"), "ms",
                 v("stop.own_exit"), "the broker's own exit", ("info", None), "startstop")
        self.add("`ovmq_svc_stop` return after the broker's exit", v("stop.svc_stop_after_exit"), "ms", None, "",
                 ("info", None), "startstop")
        self.add("`ovmq_svc_start` return after the broker's first greeting", v("start.after_greeting"), "ms",
                 v("start.greeting"), "spawn to the first greeting (floor)", ("max", 2000.0), "startstop")

        self.add("`ovmq_monitor_check` (whole process)", v("hf.ovmq_monitor_check.ms"), "ms",
                 v("hf.shell_validate.ms"), "shell agent's validate", ("ratio", 0.2), "validate", "validate")

        for size in ("short", "long"):
            self.add(f"`ds_string_format`, {size} text", v(f"ds_format.BM_ds_format_{size}.us"), "µs",
                     v(f"ds_format.BM_snprintf_strdup_{size}.us"), "`snprintf` + `strdup`", ("ratio", 1.2),
                     "ds_format", f"ds_format_{size}")

        self.history_rows()
        self.recovery_rows()
        self.scale_rows()
        self.registered_rows()
        self.burst_rows()
        self.daemon_rows()

    def skipped_row(self, name):
        for n, why in self.skipped:
            if n == name:
                self.rows.append((name, "skipped", "", "", "", f"skipped: {why}"))
                return True
        return False

    def history_rows(self):
        v = self.v
        cat = v("history.cat_ms")
        self.add("`tqcluster history`, 1000 events at 100 resources (whole process)", v("history.all_ms"), "ms",
                 cat, "`cat` of the same file", ("max", 50.0), "history")
        for key, what in (("one", "`tqcluster history NAME` (one resource's 10 events)"),
                          ("last", "`tqcluster history -n 20`"),
                          ("json", "`tqcluster history --json`")):
            self.add(f"{what}, same history", v(f"history.{key}_ms"), "ms", cat, "`cat` of the same file",
                     ("info", None), "history")
        self.add("recovery of a silent broker with an alert program that sleeps 1 s on every event",
                 v("alerts.with_ms"), "ms", v("alerts.none_ms"), "the same recovery without alerts",
                 ("ratio", 1.1), "alerts")
        self.add("recovery with that alert program: recovery begun to the greeting", v("alerts.with_restart_ms"),
                 "ms", v("alerts.none_restart_ms"), "without alerts", ("info", None), "alerts")
        runs = v("alerts.runs")
        if runs:
            self.add("alert runs begun per recovery by the greeting", runs, "", None, "", ("info", None), "alerts")

    def recovery_rows(self):
        v = self.v
        back = v("recovery.back_ms")
        if back or not self.skipped_row("recovery after a hang"):
            interval = med(v("recovery.interval_ms")) or 0.0
            timeout = med(v("recovery.probe_timeout_ms")) or 0.0
            # The figure ends at the greeting: the start's time up to it,
            # not the start method's wait after it (its initial pause).
            floor = [interval + timeout + x for x in v("start.greeting")]
            self.add("recovery after a hang: hang to the new broker's greeting", back, "ms", floor,
                     f"floor: interval {fmt(interval, 'ms')} + probe timeout {fmt(timeout, 'ms')} + "
                     "spawn to the first greeting", ("ratio", 1.1), "scale-cgroup")
            self.add("recovery after a hang: hang to the stop's signal", v("recovery.stop_ms"), "ms", None, "",
                     ("info", None), "scale-cgroup")
            starts = v("recovery.starts")
            lost = len(v("recovery.lost"))
            if starts or lost:
                bad = sum(1 for x in starts if x != 1) + lost
                self.add("recovery after a hang: rounds not back or started more than once", [float(bad)], "",
                         None, f"{len(starts)} rounds", ("max", 0.0), "scale-cgroup")
        if v("failover.broker_ms") or not self.skipped_row("node failover under Pacemaker"):
            self.add("node failover under Pacemaker: the broker's greeting at the floating address",
                     v("failover.broker_ms"), "ms", v("failover.dummy_ms"),
                     "Pacemaker's failover of a Dummy, same cluster", ("ratio", 1.2), "failover")
            if v("failover.start_ms"):
                self.add("node failover under Pacemaker: the broker's start operation complete",
                         v("failover.start_ms"), "ms", v("failover.dummy_ms"),
                         "Pacemaker's failover of a Dummy, same cluster", ("ratio", 1.2), "failover")
        if v("hf.monitor.ovmq.ms") or not self.skipped_row("OCF monitor of an online broker"):
            self.add("OCF monitor of an online broker: `ovmq monitor`, whole process",
                     v("hf.monitor.ovmq.ms"), "ms", v("hf.monitor.dummy.ms"),
                     "Pacemaker's Dummy monitor, same run", ("info", None), "monitor")

    def scale_rows(self):
        v = self.v
        modes = [m for m in ("cgroup", "session") if any(k.startswith(f"scale.{m}.") for k in self.s)]
        if not modes:
            self.add("resources under one tqclusterd", [], "", step="scale-cgroup")
            return
        cpu_c, rss_c, st_c, stj_c = [], [], [], []
        for mode in modes:
            sizes = sorted({int(k.split(".")[2]) for k in self.s if k.startswith(f"scale.{mode}.")})
            label = "cgroups" if mode == "cgroup" else "session tracking"
            cpu = {n: v(f"scale.{mode}.{n}.cpu_us_per_s") for n in sizes}
            rss = {n: v(f"scale.{mode}.{n}.rss_kb") for n in sizes}
            pss = {n: v(f"scale.{mode}.{n}.pss_kb") for n in sizes}
            st = {n: v(f"hf.status.{mode}.{n}.ms") for n in sizes}
            stj = {n: v(f"hf.status_json.{mode}.{n}.ms") for n in sizes}
            floor = {n: v(f"hf.status_floor.{mode}.{n}.ms") for n in sizes}
            for n in sizes:
                online = v(f"scale.{mode}.{n}.online_all_s")
                if online:
                    where = self.profile(f"online-{mode}-{n}")
                    self.add(f"{n} {'resource' if n == 1 else 'resources'}, {label}: all brought online, "
                             f"16 at a time", online, "s", None, "", ("info", None), f"scale-{mode}")
                    if where:
                        self.profiled.append((f"{n} resources, {label}: tqclusterd while they come online",
                                              where))
                failed = v(f"scale.{mode}.{n}.online_failed")
                mons = v(f"scale.{mode}.{n}.monitors")
                extra = ""
                if failed:
                    extra = f" ({int(failed[0])} did not come online)"
                elif mons and int(mons[0]) != n:
                    extra = f" ({int(mons[0])} fault monitors found)"
                res = "resource" if n == 1 else "resources"
                self.add(f"{n} {res}, {label}: idle CPU per resource{extra}", cpu[n], "µs/s",
                         None, "", ("info", None), f"scale-{mode}")
                per_report = v(f"scale.{mode}.{n}.daemon_us_per_report")
                if per_report:
                    self.add(f"{n} {res}, {label}: tqclusterd CPU per healthy report", per_report, "µs",
                             None, "", ("max", 50.0), f"scale-{mode}")
                written = v(f"scale.{mode}.{n}.daemon_write_bytes_per_report")
                if written:
                    self.add(f"{n} {res}, {label}: tqclusterd disk writes per healthy report "
                             f"(/proc/PID/io write_bytes)", written, "bytes", None, "", ("max", 0.0),
                             f"scale-{mode}")
                res = "resource" if n == 1 else "resources"
                self.add(f"{n} {res}, {label}: RSS per resource (daemon + monitors)", rss[n], "kB",
                         None, f"PSS {spread(pss[n], 'kB')}", ("info", None), f"scale-{mode}")
                target = ("max", 50.0) if n == 1000 else ("info", None)
                if floor[n]:
                    target = ("ratio", 2.0) if n == 1000 else ("info", None)
                res = "resource" if n == 1 else "resources"
                self.add(f"{n} {res}, {label}: `tqcluster status`", st[n], "ms", floor[n] or None,
                         "one prepared read of the same rows (whole process)" if floor[n] else "", target,
                         f"scale-{mode}", f"status-{mode}-{n}")
                # --json against the same floor, with the room its text takes.
                target_json = ("ratio", 3.0) if floor[n] and n == 1000 else target
                res = "resource" if n == 1 else "resources"
                self.add(f"{n} {res}, {label}: `tqcluster status --json`", stj[n], "ms", floor[n] or None,
                         "the same floor" if floor[n] else "", target_json,
                         f"scale-{mode}", f"status-{mode}-{n}")
            total = lambda d: {n: [x * n for x in d[n]] for n in d}
            if len(sizes) >= 2:
                self.growth.append((f"idle CPU, total, {label}", growth_text(sizes, total(cpu))))
                self.growth.append((f"RSS, total, {label}", growth_text(sizes, total(rss))))
                self.growth.append((f"`tqcluster status`, {label}", growth_text(sizes, st)))
                self.growth.append((f"`tqcluster status --json`, {label}", growth_text(sizes, stj)))
            if 1000 not in sizes:
                self.notes.append(f"Resources ({label}): this run went up to {max(sizes)} resources; the "
                                  "50 ms target for `status` applies at 1000.")
            cpu_c.append((label, cpu))
            rss_c.append((label, rss))
            st_c.append((f"status, {label}", st))
            stj_c.append((f"status --json, {label}", stj))
        self.scale_plots = [
            self.plot("resources-cpu", "Idle CPU per resource (probe interval 5 s)", "resources",
                      "CPU µs per second per resource", cpu_c),
            self.plot("resources-rss", "RSS per resource (daemon + fault monitors)", "resources", "kB per resource",
                      rss_c),
            self.plot("resources-status", "tqcluster status", "resources", "ms per call", st_c + stj_c),
        ]

    def registered_rows(self):
        """One operation's cost as registered resources grow, each against
        its floor or the same figure at 100 registered."""
        v = self.v
        sizes = sorted({int(k.split(".")[1]) for k in self.s if re.match(r"reg\.\d+\.", k)})
        if not sizes:
            self.add("registered resources: per operation", [], "", step="registered")
            return
        step = "registered"
        base = 100 if 100 in sizes else sizes[0]
        top = max(sizes)
        res = lambda n: f"{n:,} registered"
        for n in sizes:
            m = int(med(v(f"reg.{n}.online")) or 0)
            at_top = n == top and n >= 10 * base
            for key, what in (("create", "`resource create`, one"), ("delete", "`resource delete`, one"),
                              ("online", "`resource online` of one"), ("offline", "`resource offline` of one")):
                ours = v(f"reg.{n}.{key}_ms")
                if n == base:
                    self.add(f"{res(n)}: {what}", ours, "ms", None, "", ("info", None), step)
                else:
                    self.add(f"{res(n)}: {what}", ours, "ms", v(f"reg.{base}.{key}_ms"),
                             f"the same at {base} registered", ("ratio", 1.2) if at_top else ("info", None), step)
            failed = v(f"reg.{n}.online_failed")
            extra = f" ({int(failed[0])} did not come online)" if failed else ""
            self.add(f"{res(n)}: {m:,} brought online, 16 at a time{extra}", v(f"reg.{n}.online_all_s"), "s",
                     v(f"reg.{n}.online_all_floor_s"), "sum of their methods' own times / 16",
                     ("ratio", 1.2) if m >= 1000 else ("info", None), step)
            self.add(f"{res(n)}: {m:,} taken offline, 16 at a time", v(f"reg.{n}.offline_all_s"), "s", None, "",
                     ("info", None), step)
            self.add(f"{res(n)}, {m:,} online: tqclusterd CPU per healthy report", v(f"reg.{n}.report_us"), "µs",
                     v(f"reg.{n}.wake_floor_us"),
                     "wake floor: recv + reply per report as they arrive, each from a process of its own",
                     ("ratio", 1.2) if 10 <= m <= 1000 else ("info", None), step, f"reg-report-{n}")
            if v(f"reg.{n}.wake_floor_one_us"):
                self.add(f"{res(n)}, {m:,} online: tqclusterd CPU per healthy report, against one sender",
                         v(f"reg.{n}.report_us"), "µs", v(f"reg.{n}.wake_floor_one_us"),
                         "the same floor with every request from one process", ("info", None), step)
            # The file holds every registered resource: its rewrite per
            # interval spreads over the reports of those online, so the
            # 64-byte bound is for a root whose resources all run.
            size = med(v(f"reg.{n}.metrics_file_bytes"))
            self.add(f"{res(n)}, {m:,} online: bytes written to storage per healthy report "
                     f"(one metrics interval)", v(f"reg.{n}.write_bytes_per_report"), "bytes", None,
                     f"one rewrite of the {size / 1024:,.0f} kB metrics file" if size else "",
                     ("max", 64.0) if m == n else ("info", None), step)
            between = v(f"reg.{n}.between_write_bytes_per_report")
            if between:
                self.add(f"{res(n)}, {m:,} online: bytes written per healthy report between rewrites of the "
                         f"metrics file", between, "bytes", None,
                         f"over {med(v(f'reg.{n}.between_s')):.0f} s of the window", ("max", 0.0), step)
            floor = v(f"hf.reg_status_floor.{n}.ms")
            self.add(f"{res(n)}: `tqcluster status`", v(f"hf.reg_status.{n}.ms"), "ms", floor,
                     "one prepared read of the same rows printed (whole process)",
                     ("ratio", 2.0) if n >= 1000 else ("info", None), step, f"reg-status-{n}")
            self.add(f"{res(n)}: `tqcluster status --json`", v(f"hf.reg_status_json.{n}.ms"), "ms", floor,
                     "the same floor", ("ratio", 3.0) if n == 1000 else ("info", None), step,
                     f"reg-status-json-{n}")
            # The target is the registered resources' cost: the query with
            # the resource the only one online. With all online it also
            # pays for the machine's load of running them, shown apart.
            alone = v(f"hf.reg_agent_state_alone.{n}.ms")
            for key, what, target in (("reg_agent_state_alone", "one online", alone),
                                      ("reg_agent_state", f"{m:,} online", False)):
                if key == "reg_agent_state_alone" and not alone:
                    continue
                label = f"{res(n)}, {what}: `tqcluster agent state NAME`"
                if n == base:
                    self.add(label, v(f"hf.{key}.{n}.ms"), "ms", None, "", ("info", None), step)
                else:
                    m_base = int(med(v(f"reg.{base}.online")) or 0)
                    self.add(label, v(f"hf.{key}.{n}.ms"), "ms", v(f"hf.{key}.{base}.ms"),
                             f"the same at {base} registered" + ("" if target else f", {m_base:,} online"),
                             ("ratio", 1.2) if at_top and target else ("info", None), step)
            rss = [x / n for x in v(f"reg.{n}.daemon_rss_kb")]
            table = [x / 1024 for x in v(f"reg.{n}.table_floor_bytes")]
            self.add(f"{res(n)}: tqclusterd RSS per registered resource", rss, "kB", table,
                     "the resource table alone (heap per entry)", ("info", None), step)
        self.notes.append(
            "Registered resources: one root grows through the sizes; up to "
            f"{int(max(med(v(f'reg.{n}.online')) or 0 for n in sizes)):,} of them are online at once (a broker, "
            "its probe and the daemon's connections per resource: this machine's process and descriptor "
            "limits allow about that many beside the other work). The daemon writes the probe figures at "
            "most once per metrics interval, which the benchmark sets to its measuring window; bytes per "
            "report are over one such window, one rewrite of the file included. They are the kernel's "
            "write_bytes, which counts each page-cache folio a write dirties at the folio's size: with 10 "
            "registered, the one 12.5 kB write of the metrics file a minute (in a separate run under strace, "
            "the daemon's only write to a file in a minute) showed there as 36 to 49 kB.")
        per_op = lambda key: {n: v(f"reg.{n}.{key}_ms") for n in sizes}
        self.registered_plots = [
            self.plot("registered-ops", "One operation as registered resources grow", "registered resources",
                      "ms per operation", [("create", per_op("create")), ("delete", per_op("delete")),
                                           ("online of one", per_op("online")),
                                           ("offline of one", per_op("offline")),
                                           ("agent state, one online",
                                            {n: v(f"hf.reg_agent_state_alone.{n}.ms") for n in sizes}),
                                           ("agent state, all online",
                                            {n: v(f"hf.reg_agent_state.{n}.ms") for n in sizes})]),
            self.plot("registered-status", "tqcluster status against its floor", "registered resources",
                      "ms per call", [("status", {n: v(f"hf.reg_status.{n}.ms") for n in sizes}),
                                      ("status --json", {n: v(f"hf.reg_status_json.{n}.ms") for n in sizes}),
                                      ("floor: one prepared read", {n: v(f"hf.reg_status_floor.{n}.ms")
                                                                    for n in sizes})]),
            self.plot("registered-report", "tqclusterd CPU per healthy report against the wake floor",
                      "registered resources (online: up to the online maximum)", "µs per report",
                      [("tqclusterd", {n: v(f"reg.{n}.report_us") for n in sizes}),
                       ("wake floor", {n: v(f"reg.{n}.wake_floor_us") for n in sizes}),
                       ("wake floor, one sender", {n: v(f"reg.{n}.wake_floor_one_us") for n in sizes})], logy=False),
        ]
        if len(sizes) >= 2:
            self.growth.append(("`tqcluster status`, registered", growth_text(sizes, {n: v(f"hf.reg_status.{n}.ms")
                                                                                    for n in sizes})))

    def burst_rows(self):
        v = self.v
        if not v("burst.online.all_ms"):
            self.add("burst of resources", [], "", step="scale-cgroup")
            return
        n = self.burst_n
        start = med(v("start.greeting")) or 0.0
        for what, label in (("online", "{n} resources brought online at once"),
                            ("kill", "the brokers of {n} resources killed at once, all back")):
            one = med(v(f"burst.{what}.one_ms"))
            if what == "online" and v("burst.online.first_ms"):
                self.notes.append(f"Burst: the first `resource online` under a freshly started daemon took "
                                  f"{fmt(med(v('burst.online.first_ms')), 'ms')}; the one-resource figure is "
                                  f"the second, after an offline.")
            lost = int(med(v(f"burst.{what}.lost")) or 0)
            twice = int(med(v(f"burst.{what}.twice")) or 0)
            limit = 2 * one + start if one is not None else None
            self.add(f"burst: {label.format(n=n)}", v(f"burst.{what}.all_ms"), "ms",
                     v(f"burst.{what}.one_ms"), "one resource alone",
                     ("max", limit) if limit else ("info", None), "scale-cgroup", f"burst-{what}")
            self.add(f"burst ({what}): resources lost / started twice", [float(lost + twice)], "",
                     None, f"lost {lost}, started twice {twice}", ("max", 0.0), "scale-cgroup")

    def daemon_rows(self):
        """Onlines in a burst against their methods' own times, the daemon's
        memory with a stopped client, and the soak's start and end."""
        v = self.v
        n = int(med(v("burst_methods.n")) or self.burst_n)
        self.add(f"{n} onlines in a burst (methods that sleep 100 ms): launch to the last return",
                 v("burst_methods.wall_ms"), "ms", v("burst_methods.sum_ms"), "sum of their methods' own times",
                 ("ratio", 1.2), "burst-methods")
        if v("burst_methods.wall_ms"):
            self.add(f"{n} onlines in a burst: the same, against one resource's methods", v("burst_methods.wall_ms"),
                     "ms", v("burst_methods.longest_ms"), "the longest resource's methods, own times",
                     ("info", None), "burst-methods")
            failed = v("burst_methods.failed")
            self.add(f"{n} onlines in a burst: onlines that failed", failed or [0.0], "", None, "",
                     ("max", 0.0), "burst-methods")
        mb = med(v("stall.mb"))
        what = f"{mb:.0f} MB" if mb else "a chatty start method's output"
        self.add(f"daemon RSS, peak, while {what} goes to a client stopped by SIGSTOP", v("stall.peak_kb"), "kB",
                 v("stall.before_kb"), "before the method", ("max", 16384.0), "stall")
        if v("stall.after_kb"):
            self.add("daemon RSS after that client went on and the method ended", v("stall.after_kb"), "kB",
                     v("stall.before_kb"), "before the method", ("info", None), "stall")
        n = int(med(v("soak.n")) or 100)
        secs = med(v("soak.seconds"))
        kills = med(v("soak.kills"))
        label = f"soak, {n} resources, brokers killed at random"
        if secs:
            label = f"soak, {n} resources, {fmt(secs / 60)} min, {int(kills or 0)} brokers killed at random"
        for key, what, unit, limit in (("fds", "daemon's open descriptors", "", 1.0),
                                       ("rss", "daemon RSS", "kB", 1.1),
                                       ("registry", "registry size (file + WAL)", "B", 1.1)):
            suffix = {"fds": "", "rss": "_kb", "registry": "_b"}[key]
            self.add(f"{label}: {what} at the end", v(f"soak.{key}_end{suffix}"), unit,
                     v(f"soak.{key}_start{suffix}"), "at the start", ("ratio", limit), "soak")

    # Output ----------------------------------------------------------------
    def write(self, path, quick):
        out = []
        w = out.append
        w("# Benchmark report\n")
        w("Written by `bash scripts/bench.sh" + (" --quick" if quick else "") + "` from one run on one machine; "
          "every figure and its anchor come from the same run, side by side. Figures are medians with the "
          "minimum and maximum over the repeated runs in brackets.\n")
        machine = os.path.join(self.results, "machine.txt")
        if os.path.exists(machine) and "\nrerun:" in read(machine):
            w("One step was run again afterwards, alone: its figures are from that run (the machine block's "
              "\"rerun\" line says which step, at which commit and under what load).\n")
        if os.path.exists(machine):
            w("## Machine\n")
            w("```\n" + read(machine).rstrip() + "\n```\n")
            w("The machine is shared with other work while the run goes on (see the load above), so figures "
              "are noisy: compare a figure with its anchor from the same run, not with another run's.\n")
        w("## Comparisons\n")
        w("| figure | ours: median (min–max, runs) | anchor (same run) | ratio | target | verdict |")
        w("|---|---|---|---|---|---|")
        for r in self.rows:
            w("| " + " | ".join(str(c).replace("|", "\\|") for c in r) + " |")
        w("")
        if self.skipped:
            w("## Rows not run\n")
            for name, why in self.skipped:
                w(f"- {name}: {why}")
            w("")
        w("## Growth\n")
        w(f"Exponent per size step of the total cost (least squares of log cost on log size over the runs of "
          f"both sizes): 1 is linear, below 1 a fixed cost being spread over more items, above {RISE} the "
          f"cost per item rising.\n")
        for name, text in self.growth:
            w(f"- {name}: {text}")
        w("")
        plots = [p for p in getattr(self, "cycle_plots", []) + getattr(self, "scale_plots", []) +
                 getattr(self, "registered_plots", []) if p]
        if plots:
            rel = os.path.relpath(self.plots, os.path.dirname(os.path.abspath(path)))
            for p in plots:
                w(f"![{p}]({rel}/{p})\n")
        if self.profiled:
            w("## Where the time goes\n")
            w("Profiles of missed targets, and of the daemon while many resources come online:\n")
            for figure, line in self.profiled:
                w(f"- {figure}: {line}")
            w("")
        for note in self.notes:
            w(note + "\n")
        w("## How it was measured\n")
        w(MEASURED)
        cmds = os.path.join(self.results, "commands.txt")
        if os.path.exists(cmds):
            w("Commands of this run, in order:\n")
            w("```\n" + read(cmds).rstrip() + "\n```\n")
        if self.steps:
            w("| step | exit | seconds |")
            w("|---|---|---|")
            for k, (rc, secs) in self.steps.items():
                w(f"| {k} | {rc} | {secs:.0f} |")
            w("")
        with open(path, "w") as f:
            f.write("\n".join(out))


MEASURED = """\
- One probe: Google Benchmark, `svc_probe` through libtqds against a bare
  non-blocking connect, poll, read and close of the same loopback greeting
  server, repetitions interleaved at random.
- Probe cycle: the real `ovmq_probe` with a probe interval of 0 (cycles 100 ms
  apart, its shortest sleep, taken off) beside a running `tqclusterd`, against
  a child process doing per cycle the same 100 ms sleep (taken off alike), the
  same count of bare probes one address after the other and one
  request/answer round trip on a kept Unix-socket connection (the report). The greeting server listens
  on loopback aliases 127.0.X.Y; a window is a whole number of cycles counted at
  the server; CPU is from /proc/PID/schedstat (for the agent: `ovmq_probe` and
  the daemon that takes the cycle's report).
- Shell monitors: hyperfine, whole processes, against one `ovmq_probe` cycle.
- OCF monitor: hyperfine, whole processes run as pacemaker-execd runs a
  recurring monitor (clean environment, interval set), the agent against an
  online stand-in broker beside Pacemaker's Dummy agent with its state file.
- Memory: /proc/PID/smaps_rollup of an idle `ovmq_probe` (after its first
  cycle) and of a bash loop probing through /dev/tcp once a second (bash and
  its sleep child together).
- Crash to restart: SIGKILL to the supervised program until its new instance
  writes its pid to a fifo, under `tqclusterd`, `s6-supervise` and a bare
  fork/exec/wait loop. Stop: a pidfd sees the tree's exit; the reply's lag is
  measured after it.
- Start: the bench probes the broker's port every millisecond while
  `ovmq_svc_start` runs (start timeout 50 s, so an initial wait of 1 s, then
  a probe every 2 s until it answers); the target is one probe interval (2 s).
- History: a registry of 100 resources and a history file of 1000 events
  written by the daemon's history keeper (operator commands, method runs,
  state changes, healthy-probe summaries, failed probes, recoveries); each
  `tqcluster history` variant and `cat` of the file run as whole processes
  with their output read through a pipe, runs interleaved.
- Alerts: the recovery of a silent broker (probe interval 1 s, probe
  timeout 2 s) under one daemon, rounds alternating between an empty alerts
  directory and one holding a shell program that sleeps 1 s on every event;
  silence to the new broker's greeting, and from the daemon's "recovery
  restart begun" to it.
- Resources: N stand-in brokers on their own loopback aliases in a private
  network and mount namespace, all online with fault monitors (probe interval
  5 s); idle CPU of the daemon and the fault monitors over the windows, their
  memory once, `tqcluster status` timed by hyperfine; once with cgroup
  tracking, once with `TQCLUSTER_CGROUP=off` (session tracking).
- Registered resources: one root grows through 10, 100, 1,000 and 10,000
  registered stand-in brokers (probe interval 1 s). At each size, creates
  and deletes one at a time, one resource's online and offline, then up to
  1,000 online by 16 concurrent `tqcluster resource online` against the sum
  of their methods' own times (the daemon's history) / 16. With those
  online: the daemon's CPU (/proc/PID/schedstat) per report over a window
  against the median of the wake floor measured in three windows of a third
  of its length, one right before it and two right after (a server woken
  once per report on as many kept Unix-socket connections, reports spread
  over the interval as the monitors send them, each connection's from a
  process of its own that waits for the answer as a monitor does; the
  daemon and the monitors go on meanwhile; the same floor with every
  request from one process is shown beside it), its write_bytes over the
  same window
  (the metrics interval set to the window), `status`, `status --json` and
  `agent state` by hyperfine beside one prepared read of the same rows, and
  VmRSS per registered resource beside the heap of a resource table loaded
  alone.
- Bursts: N resources brought online by N concurrent `tqcluster resource
  online`; then their N brokers killed by one `kill`, until every port greets
  again; against one resource alone. Target: 2x one resource's time plus the
  start itself (the broker's spawn-to-greeting time from the start row).
  Lost: not back; started twice: more broker starts in an instance's record
  than there were starts or kills.
- Onlines in a burst: N resources of a test type whose shell methods write
  their own begin and end (the start sleeps 100 ms), brought online by N
  concurrent `tqcluster resource online`; launch to the last return against
  the sum of the methods' own times, and against the longest single
  resource's.
- Stopped client: one start method writes 185 MB while the `tqcluster
  resource online` waiting for it is stopped by SIGSTOP; the daemon's VmRSS
  every 50 ms and its VmHWM; the bound is 16 MB.
- Soak: 100 stand-in brokers (probe interval 1 s, probe timeout 2 s), one
  killed with SIGKILL every 1-3 s at random; the daemon's descriptors
  (/proc/PID/fd), VmRSS and the registry's file plus write-ahead log once all
  greet and a few cycles passed, at the start and at the end.
"""


def main():
    results, report, plots = sys.argv[1], sys.argv[2], sys.argv[3]
    quick = len(sys.argv) > 4 and sys.argv[4] == "--quick"
    r = Report(results, plots)
    burst = r.v("burst.n")
    r.burst_n = int(burst[0]) if burst else 100
    r.build()
    r.write(report, quick)
    # Comparisons that produced nothing make the run fail.
    if r.missing:
        print("report: no figures for: " + "; ".join(r.missing), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
