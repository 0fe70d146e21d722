// Cost of the per-packet authentication path against a bare OpenSSL HMAC-SHA256 over the same
// 1240 bytes, measured in the same run. The "x_hmac" counter is the ratio.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstring>

#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/transport/RudpClock.h"
#include "QXVellCore/transport/RudpConn.h"
#include "QXVellCore/transport/RudpConnProbe.h"
#include "QXVellCore/transport/RudpWire.h"

using namespace qxvell;

namespace {

class Discard : public RudpOutput {
public:
    bool sendPacket(const RudpFan*, const RudpAddr&, ByteView) override { return true; }
    bool sendHello(const RudpFan*, const RudpAddr&, ByteView, int) override { return true; }
    void schedule(RudpConn&, int64_t) override {}
    bool datagramsDisabled() const override { return false; }
    std::vector<RudpFanRef> openFans(const std::shared_ptr<RudpConn>&, int) override { return {}; }
    void dropFans(const std::vector<RudpFanRef>&) override {}
    void tuneFan(const RudpFan&) override {}
};

constexpr size_t kTagged = RudpWire::kMaxPacket - RudpWire::kTagBytes;  // 1240 bytes under the tag

const Bytes& key() {
    static const Bytes k = Random::bytes(32);
    return k;
}

// Nanoseconds of one bare HMAC-SHA256 over 1240 bytes, measured once per run.
double bareHmacNs() {
    static const double ns = [] {
        Bytes data = Random::bytes(kTagged);
        unsigned char out[32];
        unsigned len = 0;
        constexpr int kRounds = 50'000;
        for (int i = 0; i < 1000; ++i) HMAC(EVP_sha256(), key().data(), 32, data.data(), data.size(), out, &len);
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; ++i) {
            data[0] = uint8_t(i);
            HMAC(EVP_sha256(), key().data(), 32, data.data(), data.size(), out, &len);
            benchmark::DoNotOptimize(out);
        }
        const auto t1 = std::chrono::steady_clock::now();
        return std::chrono::duration<double, std::nano>(t1 - t0).count() / kRounds;
    }();
    return ns;
}

std::shared_ptr<RudpConn> keyedConn() {
    auto c = RudpConn::init(std::make_shared<Discard>(), 0x0102030405060708ull, key());
    rudpState(c).macTx = std::make_unique<RudpMac>(key());
    rudpState(c).macRx = std::make_unique<RudpMac>(key());
    rudpState(c).keyed = true;
    return c;
}

template <typename Body>
void measured(benchmark::State& state, Body body) {
    const double reference = bareHmacNs();
    int64_t n = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        body();
        ++n;
    }
    const auto t1 = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / double(std::max<int64_t>(n, 1));
    state.counters["x_hmac"] = ns / reference;
    state.counters["hmac_ns"] = reference;
    state.SetBytesProcessed(n * int64_t(RudpWire::kMaxPacket));
}

void BM_BareHmac(benchmark::State& state) {
    Bytes data = Random::bytes(kTagged);
    unsigned char out[32];
    unsigned len = 0;
    measured(state, [&] {
        HMAC(EVP_sha256(), key().data(), 32, data.data(), data.size(), out, &len);
        benchmark::DoNotOptimize(out);
    });
}

void BM_BuildAndTagFullPacket(benchmark::State& state) {
    auto c = keyedConn();
    const Bytes payload = Random::bytes(RudpWire::kMaxPayload);
    std::lock_guard<std::mutex> lock(c->mu);
    int64_t now = RudpClock::nowUs();
    measured(state, [&] {
        const size_t n = RudpConnProbe(c).buildHeader(RudpWire::kData, 0, ++now);
        RudpWire::put48(MutableByteView(rudpState(c).tx, RudpWire::kMaxPacket), n, 0);
        std::memcpy(rudpState(c).tx + n + 6, payload.data(), payload.size());
        rudpState(c).macTx->writeTag(MutableByteView(rudpState(c).tx, RudpWire::kMaxPacket), kTagged);
        benchmark::DoNotOptimize(rudpState(c).tx);
    });
}

void BM_CheckFullPacket(benchmark::State& state) {
    auto c = keyedConn();
    Bytes packet = Random::bytes(RudpWire::kMaxPacket);
    rudpState(c).macTx->writeTag(packet, kTagged);
    bool ok = true;
    measured(state, [&] { ok &= rudpState(c).macRx->checkTag(packet, kTagged); });
    if (!ok) state.SkipWithError("tag did not check");
}

}  // namespace

BENCHMARK(BM_BareHmac);
BENCHMARK(BM_BuildAndTagFullPacket);
BENCHMARK(BM_CheckFullPacket);
BENCHMARK_MAIN();
