// Fetching and proving a 100 MB update package over loopback: the updater's whole attempt up to the
// unpacking (download of the package and its signature into a private folder, reading it back,
// SHA-256 and the Ed25519 check) beside a bare libcurl download of the same bytes to a file and a
// SHA-256 of that file, in the same run, alternating in rounds. The package is random bytes, so the
// attempt ends where unpacking starts; the ratio is the updater's time over the bare one.
#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

#include "QXVell/shell/update/Updater.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Random.h"
#include "support/StandInHttpServer.h"
#include "support/TempDir.h"

namespace {

using namespace qxvell;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr size_t kPackageBytes = 100u << 20;
constexpr int kRounds = 5;

struct Key {
    EVP_PKEY* pkey = nullptr;
    Key() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        if (ctx && EVP_PKEY_keygen_init(ctx) == 1) EVP_PKEY_keygen(ctx, &pkey);
        EVP_PKEY_CTX_free(ctx);
    }
    ~Key() { EVP_PKEY_free(pkey); }
    Bytes publicKey() const {
        Bytes out(32);
        size_t n = out.size();
        EVP_PKEY_get_raw_public_key(pkey, out.data(), &n);
        return out;
    }
    Bytes sign(ByteView message) const {
        Bytes sig(64);
        size_t n = sig.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
        EVP_DigestSign(ctx, sig.data(), &n, message.data(), message.size());
        EVP_MD_CTX_free(ctx);
        return sig;
    }
};

size_t toFile(char* data, size_t size, size_t count, void* file) {
    return std::fwrite(data, size, count, static_cast<FILE*>(file)) * size;
}

// The reference: curl into a file, then the file's SHA-256.
double bare(const std::string& url, const fs::path& file, const std::string& sha) {
    const auto start = Steady::now();
    FILE* out = std::fopen(file.c_str(), "wb");
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &toFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
    const bool ok = curl_easy_perform(curl) == CURLE_OK;
    curl_easy_cleanup(curl);
    std::fclose(out);
    const auto bytes = FileIO::read(file);
    fs::remove(file);
    if (!ok || !bytes || Hex::encode(Hash::sha256(*bytes)) != sha) return -1;
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

double ours(Updater::Config config) {
    std::mutex mu;
    std::condition_variable changed;
    std::string end;
    Updater::Hooks hooks;
    hooks.emit = [&](const std::string& name, const JSON::Value& payload) {
        const std::string state = JSON::string(payload, "state", "");
        if (name != "app-update-state" || (state != "failed" && state != "restarting")) return;
        std::lock_guard<std::mutex> guard(mu);
        end = JSON::string(payload, "error", state);
        changed.notify_all();
    };
    Updater updater(std::move(config), std::move(hooks));
    if (!updater.check().empty()) return -1;
    const auto start = Steady::now();
    updater.installUpdate();
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [&] { return !end.empty(); });
    const double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    // Digest and signature passed: the attempt stopped at the unpacking of random bytes.
    return end == "解不开下载的文件" ? ms : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main() {
    test::TempDir root;
    fs::create_directories(root / "apps" / "QXVell");
    fs::create_directories(root / "tmp");
    test::StandInHttpServer server;
    Key key;
    const Bytes package = Random::bytes(kPackageBytes);
    const std::string sha = Hex::encode(Hash::sha256(package));
    test::StandInResponse body;
    body.body = package;
    server.on("/pkg/p.tar.gz", body);
    test::StandInResponse sig;
    sig.body = key.sign(package);
    server.on("/pkg/p.tar.gz.sig", sig);
    server.on("/m.json", test::StandInResponse::json(200, "{\"version\":\"2.0.0\",\"url\":\"" +
                                                              server.url("/pkg/p.tar.gz") + "\",\"sha256\":\"" +
                                                              sha + "\",\"size\":" +
                                                              std::to_string(kPackageBytes) + "}"));
    Updater::Config config;
    config.current = "1.0.0";
    config.manifest = server.url("/m.json");
    config.prefix = server.url("/pkg/");
    config.off = false;
    config.publicKey = key.publicKey();
    config.installDir = root / "apps" / "QXVell";
    config.tempDir = root / "tmp";

    std::vector<double> a, b;
    for (int round = 0; round < kRounds; ++round) {
        a.push_back(ours(config));
        b.push_back(bare(server.url("/pkg/p.tar.gz"), root / "bare", sha));
        if (a.back() < 0 || b.back() < 0) {
            std::fprintf(stderr, "round %d failed\n", round);
            return 1;
        }
    }
    const double x = median(a);
    const double y = median(b);
    std::printf("100 MB package over loopback, median of %d rounds\n", kRounds);
    std::printf("  updater (download + signature file + read + SHA-256 + Ed25519): %8.1f ms\n", x);
    std::printf("  bare curl download + SHA-256:                                  %8.1f ms\n", y);
    std::printf("ratio (updater / bare): %.2f\n", x / y);
    return 0;
}
