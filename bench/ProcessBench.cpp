// Latency of one command run through the runner: a bare program, and a one-line shell command.
#include <benchmark/benchmark.h>

#include "framework/process/TaskHelper.h"

namespace ravaviza {

using calix::TaskHelper;

namespace {

void BM_RunTrue(benchmark::State& state) {
    auto& runner = TaskHelper::sharedInstance();
    for (auto _ : state) {
        auto handle = runner.excuteTaskPath("/bin/true", {});
        benchmark::DoNotOptimize(handle);
    }
}
BENCHMARK(BM_RunTrue)->Unit(benchmark::kMicrosecond);

void BM_RunBashEcho(benchmark::State& state) {
    auto& runner = TaskHelper::sharedInstance();
    for (auto _ : state) {
        calix::TaskRun run = runner.excuteTaskPath("/bin/bash", {"-c", "echo hi"});
        if (!run.output.ok() || run.output.value() != "hi\n") state.SkipWithError("unexpected output");
    }
}
BENCHMARK(BM_RunBashEcho)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace ravaviza

BENCHMARK_MAIN();
