# SPDX-License-Identifier: GPL-2.0-or-later
"""The benchmark report: growth fits, verdicts, rows that could not run."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.environ.get("OVMQ_BENCH_DIR", os.path.join(os.path.dirname(__file__), "../../bench")))
import report  # noqa: E402


class Growth(unittest.TestCase):
    def test_names_the_step_where_the_cost_per_item_rises(self):
        sizes = [1, 10, 100, 1000]
        cases = [
            # (per-size total costs, expected start of the text)
            ({1: [10, 11], 10: [100, 104], 100: [1000, 990], 1000: [10100, 9900]}, "linear"),
            # A fixed cost spread over more items is not a rise.
            ({1: [500], 10: [509], 100: [600], 1000: [1500]}, "linear"),
            # Quadratic from 100 on.
            ({1: [1], 10: [10], 100: [100], 1000: [10000]}, "cost per item rises at 100→1000"),
        ]
        for series, expected in cases:
            with self.subTest(series=series):
                self.assertTrue(report.growth_text(sizes, series).startswith(expected),
                                report.growth_text(sizes, series))



class Verdicts(unittest.TestCase):
    def tmpdir(self):
        t = tempfile.TemporaryDirectory()
        self.addCleanup(t.cleanup)
        return t.name

    def make(self, samples, files=None):
        d = self.tmpdir()
        with open(os.path.join(d, "samples.tsv"), "w") as f:
            for k, vs in samples.items():
                for v in vs:
                    f.write(f"{k}\t{v}\n")
        for name, text in (files or {}).items():
            with open(os.path.join(d, name), "w") as f:
                f.write(text)
        return report.Report(d, os.path.join(d, "plots"))

    def test_ratio_and_absolute_targets(self):
        r = self.make({"a": [10, 12, 11], "b": [10, 10, 10], "c": [700]})
        r.add("met", r.v("b"), "ms", r.v("b"), "anchor", ("ratio", 1.1))
        r.add("missed", r.v("a"), "ms", r.v("b"), "anchor", ("ratio", 1.05))
        r.add("absolute", r.v("c"), "kB", None, "", ("max", 600))
        verdicts = {row[0]: row for row in r.rows}
        self.assertEqual(verdicts["met"][5], "met")
        self.assertEqual(verdicts["missed"][5], "missed")
        self.assertEqual(verdicts["missed"][3], "1.10x")
        self.assertIn("11.0 ms (10.0–12.0, n=3)", verdicts["missed"][1])
        self.assertEqual(verdicts["absolute"][5], "missed")
        self.assertEqual(r.missing, [])

    def test_a_missed_target_says_where_the_time_goes(self):
        strace = (
            "% time     seconds  usecs/call     calls    errors syscall\n"
            "------ ----------- ----------- --------- --------- ----------------\n"
            " 60.00    0.060000          30      2000           fdatasync\n"
            " 40.00    0.040000           1     40000       200 fcntl\n"
            "------ ----------- ----------- --------- --------- ----------------\n"
            "100.00    0.100000           2     42000       200 total\n"
            "# cycles 200\n")
        r = self.make({"a": [30], "b": [1]}, {"profile-x.txt": strace})
        r.add("slow", r.v("a"), "µs", r.v("b"), "floor", ("ratio", 2.0), where="x")
        self.assertEqual(r.profiled[0][0], "slow")
        self.assertIn("fdatasync 60% (10/cycle)", r.profiled[0][1])
        self.assertIn("fcntl 40% (200/cycle)", r.profiled[0][1])

    def test_a_comparison_without_figures_fails_the_run(self):
        d = self.tmpdir()
        open(os.path.join(d, "samples.tsv"), "w").close()
        with open(os.path.join(d, "steps.tsv"), "w") as f:
            f.write("probe\t3\t1\n")
        out = os.path.join(d, "REPORT.md")
        sys.argv = ["report.py", d, out, os.path.join(d, "plots")]
        self.assertEqual(report.main(), 1)
        with open(out) as f:
            text = f.read()
        self.assertIn("could not run (step probe exited 3)", text)
        self.assertIn("NOT RUN", text)


if __name__ == "__main__":
    unittest.main()
