// The scrubber over 6 MiB of realistic log (the main log's bundle tail) with a collection's live
// secrets, beside the reference measured in the same run: one bare memmem pass per needle over
// the same bytes, counting occurrences, with no masking and no lower-cased copy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchReport.h"
#include "QXVellCore/diag/DiagScrubber.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Random.h"

using namespace qxvell;

namespace {

const std::vector<std::string>& secrets() {
    static const std::vector<std::string> list = {
        "auth-" + Random::hex(24), Random::hex(16), Random::hex(32), "qxvc_" + Random::hex(16), Random::hex(32),
        "k3p9x2m7", "123456789", "a1b2c3d4", Random::hex(32), Random::hex(32)};
    return list;
}

// Lines like the host writes, a few of them with something to mask.
const Bytes& sampleLog() {
    static const Bytes log = [] {
        const auto& s = secrets();
        std::string text;
        text.reserve(6 * 1024 * 1024 + 256);
        for (size_t i = 0; text.size() < 6 * 1024 * 1024; ++i) {
            const std::string n = std::to_string(i);
            text += "2026-01-01 12:00:00.000 ";
            switch (i % 10) {
                case 0: text += "[状态] 2 个会话 · relay 38 ms · 1920×1080 60 fps 8000 kbps · 发送 3.1 MB/s\n"; break;
                case 1: text += "[连接] 对方 a1b2c3d4e5f6 走中继，rtt 42 ms，第 " + n + " 次\n"; break;
                case 2: text += "[账号] 汇报好了：用户 42，设备 3 台，ticket 还有 86000 秒\n"; break;
                case 3: text += "[视图] peer 0f0e0d0c0b0a: keyframe requested after 12 lost packets\n"; break;
                case 4: text += "[局域网] scan found 3 hosts on 192.168.1.0/24 in 812 ms\n"; break;
                case 5: text += "[隧道] channel " + n + " opened to 127.0.0.1:8080 (tcp)\n"; break;
                case 6: text += "[声音] 本机不静音了\n"; break;
                case 7: text += "[诊断] 收集好了 0123456789abcdef：3 个日志、5120 KB，用了 230 ms\n"; break;
                case 8: text += "[http] GET /api/app/state 200 in 3 ms from main\n"; break;
                default:
                    text += (i % 100 == 9) ? "[账号] token=" + s[i / 100 % s.size()] + " renewed\n"
                                           : "[连接] 第 " + n + " 次连接失败：对方不在线\n";
                    break;
            }
        }
        return Data::bytes(text);
    }();
    return log;
}

void scrub(benchmark::State& state) {
    const DiagScrubber scrubber = DiagScrubber::init(secrets());
    const Bytes& log = sampleLog();
    for (auto _ : state) benchmark::DoNotOptimize(scrubber.scrub(log));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(log.size()));
}

void memmemPerNeedle(benchmark::State& state) {
    const DiagScrubber scrubber = DiagScrubber::init(secrets());
    const Bytes& log = sampleLog();
    for (auto _ : state) {
        size_t hits = 0;
        for (const auto& [needle, kind] : scrubber.needles) {
            for (const uint8_t* at = log.data(); at < log.data() + log.size();) {
                const void* found = ::memmem(at, size_t(log.data() + log.size() - at), needle.data(), needle.size());
                if (!found) break;
                ++hits;
                at = static_cast<const uint8_t*>(found) + 1;
            }
        }
        benchmark::DoNotOptimize(hits);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(log.size()));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("DiagScrubber.scrub/6MiB", scrub)->Repetitions(5)->DisplayAggregatesOnly(true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("memmem.perNeedle/6MiB", memmemPerNeedle)->Repetitions(5)->DisplayAggregatesOnly(true)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto ours = reporter.nsPerIteration.find("DiagScrubber.scrub/6MiB");
    const auto reference = reporter.nsPerIteration.find("memmem.perNeedle/6MiB");
    if (ours == reporter.nsPerIteration.end() || reference == reporter.nsPerIteration.end()) return 0;
    const double megabytes = double(sampleLog().size()) / 1e6;
    const size_t needles = DiagScrubber::init(secrets()).needles.size();
    std::printf("\n%8s %12s %12s %8s\n", "needles", "scrub MB/s", "memmem MB/s", "ratio");
    std::printf("%8zu %12.0f %12.0f %8.2f\n", needles, megabytes / (ours->second / 1e9),
                megabytes / (reference->second / 1e9), ours->second / reference->second);
    return 0;
}
