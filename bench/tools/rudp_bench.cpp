// rudp-bench: two reliable-UDP endpoints in one process on loopback; sends N bytes one way (or
// both ways at once) under simulated loss, checks the SHA-256 of what arrived, and prints one
// JSON line as its last line:
//   {"bytes": N, "seconds": S, "goodput_mbps": G, "retrans": R, "match": true|false}
// Flags: --bytes N (default 67108864), --loss P (txLoss and rxLoss on both endpoints, default 0),
// --both (send in both directions at the same time).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/transport/Rudp.h"

using namespace qxvell;

namespace {

constexpr size_t kChunk = 256u << 10;

struct Options {
    uint64_t bytes = 64ull << 20;
    double loss = 0;
    bool both = false;
};

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: rudp-bench [--bytes N] [--loss P] [--both]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--both") {
            o.both = true;
        } else if (a == "--bytes" && i + 1 < argc) {
            char* end = nullptr;
            o.bytes = std::strtoull(argv[++i], &end, 10);
            if (!end || *end) usage();
        } else if (a == "--loss" && i + 1 < argc) {
            char* end = nullptr;
            o.loss = std::strtod(argv[++i], &end);
            if (!end || *end || o.loss < 0 || o.loss >= 1) usage();
        } else {
            usage();
        }
    }
    return o;
}

// Writes `total` bytes on `out` while reading them on `in`; true when the digests match.
bool transfer(const std::shared_ptr<RudpConn>& out, const std::shared_ptr<RudpConn>& in, uint64_t total) {
    const Bytes seed = Random::bytes(kChunk);
    auto reader = std::async(std::launch::async, [&] {
        Bytes all;
        all.reserve(size_t(total));
        while (all.size() < total) {
            auto got = in->readSome(kChunk, 30'000);
            if (!got || got->empty()) break;
            all.insert(all.end(), got->begin(), got->end());
        }
        return std::make_pair(all.size() == total, Hash::sha256(all));
    });
    Bytes all;
    all.reserve(size_t(total));
    for (uint64_t sent = 0, index = 0; sent < total; ++index) {
        Bytes c(seed.begin(), seed.begin() + long(std::min<uint64_t>(kChunk, total - sent)));
        for (size_t i = 0; i < c.size(); i += 4096) c[i] ^= uint8_t(index);
        all.insert(all.end(), c.begin(), c.end());
        sent += c.size();
        if (!out->write(c)) break;
    }
    auto [complete, digest] = reader.get();
    return complete && digest == Hash::sha256(all);
}

uint64_t retransmissions(const std::shared_ptr<RudpConn>& c) {
    std::lock_guard<std::mutex> lock(c->mu);
    return c->retxPkts;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    auto a = Rudp::initOnPort(0), b = Rudp::initOnPort(0);
    if (!a || !b) {
        std::fprintf(stderr, "rudp-bench: no UDP socket\n");
        return 1;
    }
    for (auto& r : {a, b}) {
        r->setTxLoss(o.loss);
        r->setRxLoss(o.loss);
    }
    const Bytes key = Random::bytes(32);
    const std::string conv = Random::hex(8);
    RudpPlan toA, toB;
    toA.candidates = {"127.0.0.1:" + std::to_string(a->localPort())};
    toB.candidates = {"127.0.0.1:" + std::to_string(b->localPort())};
    auto fb = std::async(std::launch::async, [&] { return b->connect(conv, key, toA, 10'000); });
    const RudpResult ra = a->connect(conv, key, toB, 10'000);
    const RudpResult rb = fb.get();
    if (!ra.ok() || !rb.ok()) {
        std::fprintf(stderr, "rudp-bench: connect failed: %s\n", (ra.ok() ? rb.failed : ra.failed).c_str());
        return 1;
    }

    const auto t0 = std::chrono::steady_clock::now();
    auto ab = std::async(std::launch::async, [&] { return transfer(ra.connected, rb.connected, o.bytes); });
    std::future<bool> ba;
    if (o.both) ba = std::async(std::launch::async, [&] { return transfer(rb.connected, ra.connected, o.bytes); });
    bool match = ab.get();
    if (o.both) match = ba.get() && match;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const uint64_t retrans = retransmissions(ra.connected) + retransmissions(rb.connected);
    const double delivered = double(o.bytes) * (o.both ? 2 : 1);

    ra.connected->close();
    rb.connected->close();
    a->close();
    b->close();
    std::printf("{\"bytes\": %llu, \"seconds\": %.3f, \"goodput_mbps\": %.2f, \"retrans\": %llu, \"match\": %s}\n",
                (unsigned long long)o.bytes, seconds, seconds > 0 ? delivered * 8 / seconds / 1e6 : 0.0,
                (unsigned long long)retrans, match ? "true" : "false");
    return match ? 0 : 1;
}
