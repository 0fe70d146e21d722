// How fast 1 MiB binary messages reach a reading client on loopback through MediaWriter and
// WebSocketConn, as a ratio of a plain blocking write loop of the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>
#include <thread>
#include <utility>

#include "QXVellCore/foundation/TcpListener.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/host/MediaWriter.h"
#include "QXVellCore/host/WebSocketConn.h"

namespace {

using namespace qxvell;
using Clock = std::chrono::steady_clock;

constexpr size_t kMessage = 1048576;
constexpr int kMessages = 64;
constexpr int kInFlight = 4;  // well under the writer's limits, so it never resets

struct Pair {
    std::shared_ptr<TcpSocket> server, client;
};

Pair openPair() {
    auto listener = TcpListener::listenIPv4(0, true);
    Pair p;
    p.client = TcpSocket::connect("127.0.0.1", listener->port(), 5000);
    p.server = listener->accept(5000);
    return p;
}

// Reads and drops `total` bytes; calls `each` after every `chunk` bytes.
void drain(TcpSocket& s, size_t total, size_t chunk, const std::function<void()>& each) {
    size_t got = 0, sinceLast = 0;
    while (got < total) {
        auto b = s.read(std::min<size_t>(262144, total - got), 10000);
        if (!b || b->empty()) return;
        got += b->size();
        sinceLast += b->size();
        while (sinceLast >= chunk) {
            sinceLast -= chunk;
            each();
        }
    }
}

double plainSeconds() {
    Pair p = openPair();
    const Bytes message(kMessage, 0x5A);
    std::thread reader([&] { drain(*p.client, kMessage * kMessages, kMessage, [] {}); });
    const auto start = Clock::now();
    for (int i = 0; i < kMessages; ++i) p.server->write(message);
    reader.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double mediaSeconds(bool* reset) {
    Pair p = openPair();
    auto ws = WebSocketConn::create(p.server);
    // One shared frame, as forwarding hands a video frame over: queued without a copy.
    const auto message = std::make_shared<const Bytes>(kMessage, 0x5A);
    std::mutex mu;
    std::condition_variable cv;
    int received = 0;
    // Every frame is 10 header bytes and the payload.
    std::thread reader([&] {
        drain(*p.client, (kMessage + 10) * kMessages, kMessage + 10, [&] {
            std::lock_guard<std::mutex> lock(mu);
            ++received;
            cv.notify_all();
        });
    });
    const auto start = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
        {
            std::unique_lock<std::mutex> lock(mu);
            cv.wait(lock, [&] { return i - received < kInFlight; });
        }
        if (!ws->mediaWriter()->enqueue(message)) {
            *reset = true;
            break;
        }
    }
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return received >= kMessages || *reset; });
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ws->close();
    p.client->close();
    reader.join();
    return seconds;
}

// The run's figures, for the table printed after the benchmark output.
double gPlainPerSecond = 0, gMediaPerSecond = 0, gRatio = 0;

// Each iteration runs both loops back to back, so a busy neighbour tends to hit both. The figures
// are those of one iteration, the one whose ratio (media writer's messages per second over the
// plain loop's) is the median: it shrugs off the iterations a neighbour hit unevenly, and its two
// rates give exactly the ratio printed beside them.
void BM_MediaWriterVsPlainSocket(benchmark::State& state) {
    std::vector<std::pair<double, double>> rounds;  // seconds of the plain loop, of the media writer
    bool reset = false;
    for (auto _ : state) {
        const double p = plainSeconds();
        const double m = mediaSeconds(&reset);
        rounds.emplace_back(p, m);
    }
    std::sort(rounds.begin(), rounds.end(),
              [](const auto& a, const auto& b) { return a.first / a.second < b.first / b.second; });
    const auto [plain, media] = rounds[rounds.size() / 2];
    gPlainPerSecond = kMessages / plain;
    gMediaPerSecond = kMessages / media;
    gRatio = gMediaPerSecond / gPlainPerSecond;  // 1.0 means as fast as the plain loop
    state.counters["plain_msgs_per_s"] = gPlainPerSecond;
    state.counters["media_msgs_per_s"] = gMediaPerSecond;
    state.counters["ratio"] = gRatio;
    if (reset) state.SkipWithError("the media writer reset the connection");
}

BENCHMARK(BM_MediaWriterVsPlainSocket)->Unit(benchmark::kMillisecond)->Iterations(15)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gRatio > 0) {
        std::printf("\n%-34s %12s\n", "1 MiB messages, median round", "messages/s");
        std::printf("%-34s %12.1f\n", "plain blocking write loop", gPlainPerSecond);
        std::printf("%-34s %12.1f\n", "MediaWriter + WebSocketConn", gMediaPerSecond);
        std::printf("%-34s %12.3f\n", "ratio media writer / plain loop", gRatio);
    }
    return 0;
}
