// Our crypto wrappers against the same operations done directly with the library, in one run.
// The table printed at the end gives wrapper time / library time per operation; the goal is a
// ratio of at most 1.10 (medians of five repetitions each).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BenchReport.h"
#include "QXVellCore/foundation/Cipher.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Random.h"

using namespace qxvell;
using bench::counterNonce;

namespace {

const Bytes kKey = Random::bytes(32);

void cipherSeal(benchmark::State& state) {
    const auto cipher = Cipher::create(kKey);
    const Bytes plain = Random::bytes(size_t(state.range(0)));
    uint64_t counter = 0;
    for (auto _ : state) {
        auto box = cipher->seal(plain, counterNonce(counter++));
        benchmark::DoNotOptimize(box);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void cipherOpen(benchmark::State& state) {
    const auto cipher = Cipher::create(kKey);
    const Bytes nonce = counterNonce(7);
    const Bytes box = cipher->seal(Random::bytes(size_t(state.range(0))), nonce).value();
    for (auto _ : state) {
        auto plain = cipher->open(box, nonce);
        if (!plain) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(plain);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The library used as directly as it gets, output into a buffer made per call like the
// wrapper's result.
void evpSeal(benchmark::State& state) { bench::librarySeal(state, kKey, true); }

void evpOpen(benchmark::State& state) {
    const auto cipher = Cipher::create(kKey);
    const Bytes nonce = counterNonce(7);
    const Bytes box = cipher->seal(Random::bytes(size_t(state.range(0))), nonce).value();
    const size_t size = box.size() - 16;
    EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex2(ctx, aes, kKey.data(), nullptr, nullptr);
    Bytes tag(box.end() - 16, box.end());
    for (auto _ : state) {
        Bytes plain(size);
        int n = 0;
        EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr);
        EVP_DecryptUpdate(ctx, plain.data(), &n, box.data(), int(size));
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
        if (EVP_DecryptFinal_ex(ctx, plain.data() + n, &n) != 1) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(plain);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(aes);
}

void hashHmac(benchmark::State& state) {
    const Bytes message = Random::bytes(size_t(state.range(0)));
    for (auto _ : state) {
        auto mac = Hash::hmac(kKey, message);
        benchmark::DoNotOptimize(mac);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void evpHmac(benchmark::State& state) {
    const Bytes message = Random::bytes(size_t(state.range(0)));
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac);
    char digest[] = "SHA2-256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(ctx, params);
    for (auto _ : state) {
        Bytes mac(32);
        size_t n = 0;
        EVP_MAC_init(ctx, kKey.data(), kKey.size(), nullptr);
        EVP_MAC_update(ctx, message.data(), message.size());
        EVP_MAC_final(ctx, mac.data(), &n, mac.size());
        benchmark::DoNotOptimize(mac);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(hmac);
}

// One code derivation of the LAN pairing handshake: 200,000 iterations.
constexpr int kPairingIterations = 200000;
const Bytes kSalt = Random::bytes(32);

void hashPbkdf2(benchmark::State& state) {
    for (auto _ : state) {
        auto key = Hash::pbkdf2Sha256("abcdefgh", kSalt, kPairingIterations, 32);
        if (!key) state.SkipWithError("derivation failed");
        benchmark::DoNotOptimize(key);
    }
}

void evpPbkdf2(benchmark::State& state) {
    for (auto _ : state) {
        Bytes key(32);
        if (PKCS5_PBKDF2_HMAC("abcdefgh", 8, kSalt.data(), int(kSalt.size()), kPairingIterations, EVP_sha256(),
                              int(key.size()), key.data()) != 1) {
            state.SkipWithError("derivation failed");
        }
        benchmark::DoNotOptimize(key);
    }
}

struct Pair {
    std::string label;
    std::string ours;
    std::string library;
};

}  // namespace

int main(int argc, char** argv) {
    const std::vector<int64_t> cipherSizes = {1200, 1 << 20};
    std::vector<Pair> pairs;
    auto add = [](const std::string& name, void (*fn)(benchmark::State&), int64_t size) {
        benchmark::RegisterBenchmark(name.c_str(), fn)->Arg(size)->Repetitions(5)->DisplayAggregatesOnly(true);
    };
    for (int64_t size : cipherSizes) {
        const std::string s = std::to_string(size);
        add("Cipher.seal/" + s, cipherSeal, size);
        add("evp.seal/" + s, evpSeal, size);
        add("Cipher.open/" + s, cipherOpen, size);
        add("evp.open/" + s, evpOpen, size);
        pairs.push_back({"Cipher.seal " + s + " B", "Cipher.seal/" + s, "evp.seal/" + s});
        pairs.push_back({"Cipher.open " + s + " B", "Cipher.open/" + s, "evp.open/" + s});
    }
    add("Hash.hmac/1248", hashHmac, 1248);
    add("evp.hmac/1248", evpHmac, 1248);
    pairs.push_back({"Hash.hmac 1248 B", "Hash.hmac/1248", "evp.hmac/1248"});
    using Fn = void (*)(benchmark::State&);
    const std::pair<const char*, Fn> derivations[] = {{"Hash.pbkdf2Sha256/200000", hashPbkdf2},
                                                      {"evp.pbkdf2/200000", evpPbkdf2}};
    for (const auto& [name, fn] : derivations) {
        benchmark::RegisterBenchmark(name, fn)->Repetitions(5)->DisplayAggregatesOnly(true)->Unit(benchmark::kMillisecond);
    }
    pairs.push_back({"pbkdf2 200000 iter", "Hash.pbkdf2Sha256/200000", "evp.pbkdf2/200000"});

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%-24s %14s %14s %8s\n", "operation", "ours ns", "library ns", "ratio");
    for (const auto& p : pairs) {
        const auto ours = reporter.nsPerIteration.find(p.ours);
        const auto library = reporter.nsPerIteration.find(p.library);
        if (ours == reporter.nsPerIteration.end() || library == reporter.nsPerIteration.end()) continue;
        const double ratio = ours->second / library->second;
        std::printf("%-24s %14.1f %14.1f %8.3f%s\n", p.label.c_str(), ours->second, library->second, ratio,
                    ratio > 1.10 ? "  (over 1.10)" : "");
    }
    return 0;
}
