// Installing a 100 MB update package over loopback: the updater's whole attempt (download of the
// package and its signature into a private folder, reading it back, SHA-256, the Ed25519 check,
// unpacking beside the installation and handing over to the replacement) beside a bare libcurl
// download of the same bytes to a file, a SHA-256 of that file and a bare libarchive unpack of it,
// in the same run, alternating in rounds. The package is a real signed one (a random 100 MB
// program and its version file), so the attempt ends as a real one does, at "restarting"; the
// replacement is told not to wait for this process, so it only clears what was unpacked and the
// installation stays as it was. The ratio is the updater's time over the bare one.
#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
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

// A .tar.gz holding QXVell/qxvell (the given bytes) and QXVell/VERSION, as a release packs it.
Bytes tarGz(const Bytes& program, const std::string& version) {
    Bytes out;
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    archive_write_set_filter_option(a, "gzip", "compression-level", "1");
    archive_write_open(
        a, &out, nullptr,
        [](struct archive*, void* sink, const void* data, size_t n) -> la_ssize_t {
            auto* bytes = static_cast<Bytes*>(sink);
            bytes->insert(bytes->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
            return la_ssize_t(n);
        },
        nullptr);
    const auto add = [&](const char* name, int mode, ByteView body, bool folder) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name);
        archive_entry_set_filetype(e, folder ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e, mode);
        archive_entry_set_size(e, folder ? 0 : la_int64_t(body.size()));
        archive_write_header(a, e);
        if (!body.empty()) archive_write_data(a, body.data(), body.size());
        archive_entry_free(e);
    };
    add("QXVell", 0755, {}, true);
    add("QXVell/qxvell", 0755, program, false);
    const std::string v = version + "\n";
    add("QXVell/VERSION", 0644, ByteView(reinterpret_cast<const uint8_t*>(v.data()), v.size()), false);
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// The reference unpack: libarchive straight from memory to disk, into `folder`.
bool unpack(const Bytes& package, const fs::path& folder) {
    struct archive* in = archive_read_new();
    archive_read_support_filter_gzip(in);
    archive_read_support_format_tar(in);
    struct archive* out = archive_write_disk_new();
    archive_write_disk_set_options(out, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    bool ok = archive_read_open_memory(in, package.data(), package.size()) == ARCHIVE_OK;
    struct archive_entry* e = nullptr;
    while (ok && archive_read_next_header(in, &e) == ARCHIVE_OK) {
        archive_entry_set_pathname(e, (folder / archive_entry_pathname(e)).c_str());
        ok = archive_write_header(out, e) == ARCHIVE_OK;
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        while (ok && archive_read_data_block(in, &block, &size, &offset) == ARCHIVE_OK) {
            ok = archive_write_data_block(out, block, size, offset) == ARCHIVE_OK;
        }
        ok = ok && archive_write_finish_entry(out) == ARCHIVE_OK;
    }
    archive_read_free(in);
    archive_write_free(out);
    return ok && fs::exists(folder / "QXVell" / "qxvell");
}

size_t toFile(char* data, size_t size, size_t count, void* file) {
    return std::fwrite(data, size, count, static_cast<FILE*>(file)) * size;
}

// The reference: curl into a file, the file's SHA-256, then the unpack.
double bare(const std::string& url, const fs::path& file, const std::string& sha, const fs::path& folder) {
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
    fs::create_directories(folder);
    const bool unpacked = unpack(*bytes, folder);
    const double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    fs::remove_all(folder);
    return unpacked ? ms : -1;
}

double ours(Updater::Config config, const fs::path& apps) {
    std::mutex mu;
    std::condition_variable changed;
    std::string end;
    Updater::Hooks hooks;
    hooks.emit = [&](const std::string& name, const JSON::Value& payload) {
        const std::string state = JSON::string(payload, "state", "");
        if (name != "app-update-state" || (state != "failed" && state != "restarting")) return;
        std::lock_guard<std::mutex> guard(mu);
        const std::string error = JSON::string(payload, "error", "");
        end = state == "failed" && !error.empty() ? error : state;
        changed.notify_all();
    };
    Updater updater(std::move(config), std::move(hooks));
    if (!updater.check().empty()) return -1;
    const auto start = Steady::now();
    updater.installUpdate();
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [&] { return !end.empty(); });
    const double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    lock.unlock();
    // The replacement clears the unpacked folder on its own; the next round starts without it.
    for (int i = 0; i < 600; ++i) {
        bool left = false;
        for (const auto& entry : fs::directory_iterator(apps)) left |= entry.path().filename().string().starts_with(".qxvell-update-");
        if (!left) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Installed as a real attempt ends: unpacked, checked and handed over.
    return end == "restarting" ? ms : -1;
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
    const Bytes package = tarGz(Random::bytes(kPackageBytes), "2.0.0");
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
                                                              std::to_string(package.size()) + "}"));
    Updater::Config config;
    config.current = "1.0.0";
    config.manifest = server.url("/m.json");
    config.prefix = server.url("/pkg/");
    config.off = false;
    config.publicKey = key.publicKey();
    config.installDir = root / "apps" / "QXVell";
    config.tempDir = root / "tmp";
    // The replacement does not wait for this process: it leaves the installation as it is.
    config.replaceWaitSteps = 0;
    config.restartDelayMs = 0;

    std::vector<double> a, b;
    for (int round = 0; round < kRounds; ++round) {
        a.push_back(ours(config, root / "apps"));
        b.push_back(bare(server.url("/pkg/p.tar.gz"), root / "bare", sha, root / "bare-unpacked"));
        if (a.back() < 0 || b.back() < 0) {
            std::fprintf(stderr, "round %d failed\n", round);
            return 1;
        }
    }
    const double x = median(a);
    const double y = median(b);
    std::printf("100 MB package over loopback, median of %d rounds\n", kRounds);
    std::printf("  updater (download + signature + read + SHA-256 + Ed25519 + unpack): %8.1f ms\n", x);
    std::printf("  bare curl download + SHA-256 + libarchive unpack:                  %8.1f ms\n", y);
    std::printf("ratio (updater / bare): %.2f\n", x / y);
    return 0;
}
