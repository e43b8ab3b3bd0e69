// SPDX-License-Identifier: GPL-2.0-or-later
// Machine-readable figures for scripts/bench.sh: when OVMQ_BENCH_SAMPLES
// names a file, every sample is appended to it as "key<TAB>value" (one line
// per repeated run), so the report computes medians, minima and maxima from
// the raw runs. Without the variable nothing is written.
#ifndef OVMQ_BENCH_SAMPLES_H
#define OVMQ_BENCH_SAMPLES_H

#include <stdio.h>
#include <stdlib.h>

inline void bench_sample(const char *key, double value)
{
    const char *path = getenv("OVMQ_BENCH_SAMPLES");
    if (path == nullptr || *path == '\0')
        return;
    FILE *f = fopen(path, "ae");
    if (f == nullptr)
        return;
    fprintf(f, "%s\t%.6f\n", key, value);
    fclose(f);
}

#endif
