// The draw encoder on synthetic 1080p screens (scrolling text, a dragged window, a noisy
// rectangle, an idle screen): time and bytes per frame, beside two references measured in the
// same run: zlib's raw DEFLATE over the same cells, and memcmp over whole frames (the floor of
// change detection). The summary at the end prints per scene ms/frame, bytes/frame, and the
// encoder's time against what deflating every cell of the frame would cost.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "QXVellCore/link/DrawEncoder.h"
#include "QXVellCore/link/DrawJpeg.h"
#include "QXVellCore/link/DrawWire.h"
#include "tests/link/DrawScenes.h"

using namespace qxvell;

namespace {

constexpr int framesPerScene = 8;

struct Results {
    double encoderMsPerFrame = 0;
    double bytesPerFrame = 0;
    double deflateMBps = 0;
};
std::map<std::string, Results> results;
double memcmpGBps = 0;

// Frames of a scene played forward then back, so the sequence loops without one huge jump.
std::vector<Bytes> sceneFrames(const drawscenes::Scene& scene) {
    std::vector<Bytes> frames(framesPerScene);
    for (int i = 0; i < framesPerScene; i++) scene.render(i, frames[size_t(i)]);
    for (int i = framesPerScene - 2; i > 0; i--) frames.push_back(frames[size_t(i)]);
    return frames;
}

void encoder(benchmark::State& state, const drawscenes::Scene& scene) {
    const auto frames = sceneFrames(scene);
    DrawEncoder enc(1024);
    DrawJpeg jpeg;
    uint32_t now = 1000;
    size_t index = 0;
    uint64_t bytes = 0;
    auto encodeOne = [&] {
        DrawEncoder::Frame f;
        f.pixels = frames[index % frames.size()];
        f.width = drawscenes::width;
        f.height = drawscenes::height;
        f.timestamp = now;
        f.fps = 60;
        f.jpegCell = [&](ByteView p, int w, int h, double q) { return jpeg.encode(p, w, h, q); };
        f.jpegFrame = [&] { return jpeg.encode(f.pixels, f.width, f.height, 0.6); };
        auto r = enc.encode(f);
        index++;
        now += scene.intervalMs;
        return r.batch ? r.batch->size() : 0;
    };
    encodeOne();  // the first frame is a reset; steady state is what matters
    for (auto _ : state) bytes += encodeOne();
    state.counters["bytes_per_frame"] = benchmark::Counter(double(bytes) / double(state.iterations()));
    state.counters["frames"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    Results& r = results[scene.name];
    r.bytesPerFrame = double(bytes) / double(state.iterations());
}

void deflateCells(benchmark::State& state, const drawscenes::Scene& scene) {
    const auto frames = sceneFrames(scene);
    // Every cell of every frame, filtered as the encoder sends it.
    std::vector<Bytes> payloads;
    for (int f = 0; f < framesPerScene; f++) {
        const Bytes& px = frames[size_t(f)];
        for (int y = 0; y < drawscenes::height; y += 64)
            for (int x = 0; x < drawscenes::width; x += 64) {
                const int w = std::min(64, drawscenes::width - x), h = std::min(64, drawscenes::height - y);
                Bytes cell;
                for (int r = 0; r < h; r++) {
                    const uint8_t* row = px.data() + (size_t(y + r) * drawscenes::width + x) * 3;
                    cell.insert(cell.end(), row, row + w * 3);
                }
                payloads.push_back(DrawWire::filterCell(cell, w, h));
            }
    }
    z_stream z{};
    deflateInit2(&z, 5, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Bytes out(64 * 1024);
    size_t next = 0;
    uint64_t in = 0;
    for (auto _ : state) {
        const Bytes& p = payloads[next++ % payloads.size()];
        deflateReset(&z);
        z.next_in = const_cast<Bytef*>(p.data());
        z.avail_in = uInt(p.size());
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        benchmark::DoNotOptimize(deflate(&z, Z_FINISH));
        in += p.size();
    }
    deflateEnd(&z);
    state.SetBytesProcessed(int64_t(in));
}

void memcmpFrames(benchmark::State& state) {
    Bytes a, b;
    drawscenes::scrollingText(0, a);
    drawscenes::scrollingText(0, b);
    for (auto _ : state) benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), a.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.size()));
}

// Collects per-run figures for the summary while the normal console output goes on.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string name = run.benchmark_name();
            const double seconds = run.GetAdjustedRealTime() / 1e9 * (run.time_unit == benchmark::kMillisecond ? 1e6 : run.time_unit == benchmark::kMicrosecond ? 1e3 : 1);
            auto scene = name.substr(name.find('/') + 1);
            scene = scene.substr(0, scene.find('/'));
            auto bytesPerSecond = run.counters.find("bytes_per_second");
            if (name.rfind("DrawEncoder/", 0) == 0) results[scene].encoderMsPerFrame = seconds * 1e3;
            if (name.rfind("ZlibRawDeflate/", 0) == 0 && bytesPerSecond != run.counters.end())
                results[scene].deflateMBps = bytesPerSecond->second.value / 1e6;
            if (name.rfind("MemcmpFrame", 0) == 0 && bytesPerSecond != run.counters.end())
                memcmpGBps = bytesPerSecond->second.value / 1e9;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    for (const auto& scene : drawscenes::all()) {
        benchmark::RegisterBenchmark(("DrawEncoder/" + scene.name).c_str(),
                                     [scene](benchmark::State& s) { encoder(s, scene); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("ZlibRawDeflate/" + scene.name).c_str(),
                                     [scene](benchmark::State& s) { deflateCells(s, scene); });
    }
    benchmark::RegisterBenchmark("MemcmpFrame1080p", memcmpFrames);
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double frameBytes = double(drawscenes::width) * drawscenes::height * 3;
    std::printf("\n%-14s %10s %14s %16s %16s\n", "scene", "ms/frame", "bytes/frame", "deflate-all ms", "memcmp ms");
    for (const auto& [name, r] : results) {
        // What compressing every cell of a frame would take, and a full comparison of the frame.
        const double deflateAllMs = r.deflateMBps > 0 ? frameBytes / (r.deflateMBps * 1e6) * 1e3 : 0;
        const double memcmpMs = memcmpGBps > 0 ? frameBytes / (memcmpGBps * 1e9) * 1e3 : 0;
        std::printf("%-14s %10.2f %14.0f %16.2f %16.3f\n", name.c_str(), r.encoderMsPerFrame, r.bytesPerFrame,
                    deflateAllMs, memcmpMs);
    }
    std::printf("memcmp bandwidth %.1f GB/s\n", memcmpGBps);
    return 0;
}
