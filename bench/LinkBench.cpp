// Link throughput (send on one side, receive on the other, over a TCP loopback pair) for 1 MiB
// messages, against raw AES-256-GCM sealing of the same size measured in the same run. The
// table printed at the end gives link throughput as a share of sealing throughput, and as a share
// of the same frames moved over the same kind of socket pair without any sealing: the part of the
// gap that is the loopback TCP path itself rather than the link.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "BenchReport.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "support/LoopbackTcp.h"

using namespace qxvell;

namespace {

constexpr int64_t kMessage = 1 << 20;
constexpr int kBatch = 8;

void rawSeal(benchmark::State& state) { bench::librarySeal(state, Random::bytes(32), false); }

// What the receiving thread has taken in, and whether it has stopped; the sending side waits on it.
class Arrivals {
public:
    void one() {
        std::lock_guard<std::mutex> guard(lock_);
        ++received_;
        changed_.notify_all();
    }
    void ended() {
        std::lock_guard<std::mutex> guard(lock_);
        failed_ = true;
        changed_.notify_all();
    }
    // True once `sent` have arrived; false when the receiver stopped first or 30 s went by.
    bool waitFor(int64_t sent) {
        std::unique_lock<std::mutex> guard(lock_);
        const bool done = changed_.wait_for(guard, std::chrono::seconds(30), [&] { return received_ == sent || failed_; });
        return done && !failed_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int64_t received_ = 0;
    bool failed_ = false;
};

// One iteration: a batch of messages sent back to back and all of them received on the other
// side by its receiving thread.
void timeBatches(benchmark::State& state, Arrivals& arrivals, const std::function<bool()>& sendOne,
                 const char* sendError, const char* receiveError) {
    int64_t sent = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            if (!sendOne()) state.SkipWithError(sendError);
            ++sent;
        }
        if (!arrivals.waitFor(sent)) state.SkipWithError(receiveError);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBatch * state.range(0));
}

// Whole messages through two links.
void linkSendReceive(benchmark::State& state) {
    auto [dialled, accepted] = test::loopbackTcpPair();
    if (!accepted) {
        state.SkipWithError("no loopback TCP pair");
        return;
    }
    const Bytes c2a = Random::bytes(32);
    const Bytes a2c = Random::bytes(32);
    auto sender = Link::initOnTcpSocket(dialled, "lan", c2a, a2c);
    auto receiver = Link::initOnTcpSocket(accepted, "lan", a2c, c2a);

    Arrivals arrivals;
    std::thread reader([&] {
        while (auto message = receiver->receive()) {
            benchmark::DoNotOptimize(message->body.data());
            arrivals.one();
        }
        arrivals.ended();
    });

    const Bytes body = Random::bytes(size_t(state.range(0)));
    timeBatches(state, arrivals, [&] { return sender->send(Msg::fileData, {}, body); }, "send failed", "receive failed");
    sender->close();
    receiver->close();
    reader.join();
}

// The same frames (prefix and a box of the same size, nothing sealed) over a TCP loopback pair
// with the link's socket options, written and read the way the link does: the floor under it.
void tcpFramesAlone(benchmark::State& state) {
    // Named, not bound: the reader below captures them.
    const auto pair = test::loopbackTcpPair();
    const std::shared_ptr<TcpSocket> dialled = pair.first, accepted = pair.second;
    if (!accepted) {
        state.SkipWithError("no loopback TCP pair");
        return;
    }
    for (auto* socket : {dialled.get(), accepted.get()}) Link::tuneTcp(*socket);
    const size_t box = size_t(state.range(0)) + 1 + 16;
    Bytes frame = Random::bytes(4 + box);
    Data::writeU32BE(frame, box, 0);

    Arrivals arrivals;
    std::thread reader([&] {
        uint8_t prefix[4];
        for (;;) {
            const MutableByteView prefixView(prefix);
            Bytes body(box);
            const MutableByteView bodyView(body);
            if (!accepted->readExactlyInto(std::span(&prefixView, 1), 45000) ||
                !accepted->readExactlyInto(std::span(&bodyView, 1), 45000)) {
                break;
            }
            benchmark::DoNotOptimize(body.data());
            arrivals.one();
        }
        arrivals.ended();
    });

    timeBatches(state, arrivals, [&] { return dialled->write(frame); }, "write failed", "read failed");
    dialled->close();
    accepted->close();
    reader.join();
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("aes-gcm.seal/1MiB", rawSeal)->Arg(kMessage)->UseRealTime()->Repetitions(5)->DisplayAggregatesOnly(true);
    benchmark::RegisterBenchmark("Link.send+receive/1MiB", linkSendReceive)
        ->Arg(kMessage)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(5)
        ->DisplayAggregatesOnly(true);
    benchmark::RegisterBenchmark("tcp.frames-alone/1MiB", tcpFramesAlone)
        ->Arg(kMessage)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(5)
        ->DisplayAggregatesOnly(true);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto seal = reporter.bytesPerSecond.find("aes-gcm.seal/1MiB");
    const auto link = reporter.bytesPerSecond.find("Link.send+receive/1MiB");
    const auto tcp = reporter.bytesPerSecond.find("tcp.frames-alone/1MiB");
    if (seal != reporter.bytesPerSecond.end() && link != reporter.bytesPerSecond.end()) {
        std::printf("\n%-34s %12s\n", "1 MiB messages", "MB/s");
        std::printf("%-34s %12.1f\n", "raw AES-256-GCM seal", seal->second / 1e6);
        std::printf("%-34s %12.1f\n", "Link.send + Link.receive", link->second / 1e6);
        if (tcp != reporter.bytesPerSecond.end()) std::printf("%-34s %12.1f\n", "the same frames, TCP alone", tcp->second / 1e6);
        std::printf("%-34s %12.3f\n", "ratio link / seal", link->second / seal->second);
        if (tcp != reporter.bytesPerSecond.end()) std::printf("%-34s %12.3f\n", "ratio link / TCP alone", link->second / tcp->second);
    }
    return 0;
}
