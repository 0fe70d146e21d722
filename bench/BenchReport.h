#pragma once
// What the benchmark programs share: a reporter that keeps each benchmark's figures for the table
// a program prints after the normal output, and AES-256-GCM sealing done directly with the
// library, the reference our own sealing is measured against.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <map>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Random.h"

namespace qxvell::bench {

// Four zero bytes, then the counter big-endian: the nonce our sealing uses.
inline Bytes counterNonce(uint64_t counter) {
    Bytes nonce(4, 0);
    Data::appendU64BE(nonce, counter);
    return nonce;
}

// Keeps each benchmark's time per iteration and bytes per second: the median of its repetitions,
// which shrugs off a busy neighbour better than one run, else its first run.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> nsPerIteration;
    std::map<std::string, double> bytesPerSecond;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const std::string name = run.run_name.function_name;
            if (!median && (run.run_type != Run::RT_Iteration || nsPerIteration.count(name))) continue;
            nsPerIteration[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            const auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end()) bytesPerSecond[name] = rate->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Seals state.range(0) bytes per iteration with one context keyed once, only the nonce set per
// call. `bufferPerCall` makes the output buffer anew each time, as a wrapper returning its result
// must.
inline void librarySeal(benchmark::State& state, ByteView key, bool bufferPerCall) {
    EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(ctx, aes, key.data(), nullptr, nullptr);
    const Bytes plain = Random::bytes(size_t(state.range(0)));
    Bytes box(plain.size() + 16);
    uint64_t counter = 0;
    for (auto _ : state) {
        const Bytes nonce = counterNonce(counter++);
        if (bufferPerCall) box = Bytes(plain.size() + 16);
        int n = 0;
        EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr);
        EVP_EncryptUpdate(ctx, box.data(), &n, plain.data(), int(plain.size()));
        EVP_EncryptFinal_ex(ctx, box.data() + n, &n);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, box.data() + plain.size());
        benchmark::DoNotOptimize(box);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(aes);
}

}  // namespace qxvell::bench
