// SPDX-License-Identifier: GPL-2.0-or-later
// ds_string_format against snprintf into a stack buffer plus strdup, for a
// short text (one pass, first capacity) and a long one (resize and a second
// pass). After the runs a summary gives each pair's time ratio.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "ds_utils.h"

namespace {

const std::string long_part(1500, 'p');

// The template and arguments of the agent's ordinary texts: a path, and a
// command line long enough to need the resize.
#define SHORT_ARGS "%s/tqovmqconfig", "/global/mq/instances/b1"
#define LONG_ARGS "/bin/sh -c 'ORV_VARHOME=%s; export ORV_VARHOME; %s -name %s'", \
                  "/global/mq", long_part.c_str(), "b1"

void BM_ds_format_short(benchmark::State &state)
{
    for (auto _ : state) {
        char *s = ds_string_format(SHORT_ARGS);
        benchmark::DoNotOptimize(s);
        free(s);
    }
}

void BM_snprintf_strdup_short(benchmark::State &state)
{
    for (auto _ : state) {
        char buffer[4096];
        snprintf(buffer, sizeof buffer, SHORT_ARGS);
        char *s = strdup(buffer);
        benchmark::DoNotOptimize(s);
        free(s);
    }
}

void BM_ds_format_long(benchmark::State &state)
{
    for (auto _ : state) {
        char *s = ds_string_format(LONG_ARGS);
        benchmark::DoNotOptimize(s);
        free(s);
    }
}

void BM_snprintf_strdup_long(benchmark::State &state)
{
    for (auto _ : state) {
        char buffer[4096];
        snprintf(buffer, sizeof buffer, LONG_ARGS);
        char *s = strdup(buffer);
        benchmark::DoNotOptimize(s);
        free(s);
    }
}

BENCHMARK(BM_ds_format_short);
BENCHMARK(BM_snprintf_strdup_short);
BENCHMARK(BM_ds_format_long);
BENCHMARK(BM_snprintf_strdup_long);

// Keeps the console output and remembers each run's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Iteration)
                ns_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Summary() const
    {
        for (const char *size : {"short", "long"}) {
            std::string ours = std::string("BM_ds_format_") + size;
            std::string base = std::string("BM_snprintf_strdup_") + size;
            auto a = ns_.find(ours), b = ns_.find(base);
            if (a == ns_.end() || b == ns_.end() || b->second <= 0)
                continue;
            printf("ratio %-5s ds_string_format / (snprintf + strdup): %.2f "
                   "(%.1f ns vs %.1f ns)\n",
                   size, a->second / b->second, a->second, b->second);
        }
    }

private:
    std::map<std::string, double> ns_;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.Summary();
    benchmark::Shutdown();
    return 0;
}
