#include "QXVell/shell/update/Updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "QXVell/shell/update/UpdateArchive.h"
#include "QXVellCore/foundation/Base64.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Http.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/RunProcess.h"

// What a release build was configured with; empty turns updates off.
#ifndef QXVELL_UPDATE_MANIFEST_URL
#define QXVELL_UPDATE_MANIFEST_URL ""
#endif
#ifndef QXVELL_UPDATE_PREFIX_URL
#define QXVELL_UPDATE_PREFIX_URL ""
#endif
#ifndef QXVELL_UPDATE_PUBKEY
#define QXVELL_UPDATE_PUBKEY ""
#endif

namespace qxvell {

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxManifestBytes = 1 << 20;
constexpr long kStallSeconds = 30;
constexpr long kDownloadSeconds = 1800;
constexpr double kManifestSeconds = 8;
constexpr double kLaunchSeconds = 10;
constexpr size_t kMaxVersionFileBytes = 256;

// The characters of `blanks` at both ends removed: the manifest's texts lose spaces and tabs only,
// a key or a version file its line ends too.
std::string trimmed(std::string_view text, const char* blanks = " \t") {
    const size_t start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos) return "";
    const size_t end = text.find_last_not_of(blanks);
    return std::string(text.substr(start, end - start + 1));
}

std::string lower(std::string text) {
    for (char& c : text) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return text;
}

void removeQuietly(const fs::path& path) {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
}

// A fresh owner-only folder "<parent>/<stem>XXXXXX"; empty when it cannot be made.
fs::path makePrivateFolder(const fs::path& parent, const std::string& stem) {
    std::string pattern = (parent / (stem + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

fs::path runningFolder() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.parent_path();
}

fs::path temporaryFolder() {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : dir;
}

// One download into an open file, on the calling thread.
struct Transfer {
    int fd = -1;
    int64_t limit = 0;
    int64_t received = 0;
    int64_t reported = 0;
    bool tooLarge = false;
    bool writeFailed = false;
    const std::stop_token* stop = nullptr;
    std::function<void(int64_t received, int64_t total)> progress;
};

size_t writeBody(char* data, size_t size, size_t count, void* target) {
    Transfer& t = *static_cast<Transfer*>(target);
    const size_t n = size * count;
    if (int64_t(n) > t.limit - t.received) {
        t.tooLarge = true;
        return 0;
    }
    size_t written = 0;
    while (written < n) {
        const ssize_t w = ::write(t.fd, data + written, n - written);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            t.writeFailed = true;
            return 0;
        }
        written += size_t(w);
    }
    t.received += int64_t(n);
    return n;
}

int transferInfo(void* target, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    Transfer& t = *static_cast<Transfer*>(target);
    if (t.stop && t.stop->stop_requested()) return 1;
    if (t.progress && now > 0 && now != t.reported) {
        t.reported = now;
        t.progress(now, total);
    }
    return 0;
}

curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct Fetched {
    int status = 0;        // 0: no HTTP reply
    std::string failure;   // why there was no (whole) reply
    bool storeFailed = false;
    int64_t received = 0;
};

// GET without following redirects: a package comes from the address the manifest names, or not
// at all. Gives up after 30 s without a byte or 30 minutes in all; TLS is verified.
Fetched fetch(const std::string& url, const fs::path& file, int64_t limit, const std::stop_token& stop,
              std::function<void(int64_t, int64_t)> progress) {
    Fetched out;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        out.storeFailed = true;
        return out;
    }
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    CURL* curl = initialised ? curl_easy_init() : nullptr;
    if (curl == nullptr) {
        ::close(fd);
        out.failure = "curl 起不来";
        return out;
    }
    Transfer t;
    t.fd = fd;
    t.limit = limit;
    t.stop = &stop;
    t.progress = std::move(progress);
    char message[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kStallSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kDownloadSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &writeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &transferInfo);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    out.received = t.received;
    if (t.writeFailed || (result == CURLE_OK && !flushed)) {
        out.storeFailed = true;
    } else if (t.tooLarge) {
        out.failure = "文件太大";
    } else if (result != CURLE_OK) {
        out.failure = message[0] ? message : curl_easy_strerror(result);
    } else {
        out.status = int(status);
    }
    return out;
}

bool isDirectory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
}

bool isRegularFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

bool writable(const fs::path& path) { return ::access(path.c_str(), W_OK) == 0; }

// Run by /bin/sh as "qxvell-update" with the old process id, the new folder, the target, the name
// the old folder is moved to and the staging folder. Every path is one quoted word. The wait is
// measured on the clock (a loaded machine may fail to start "sleep" and spin), and whether the
// old process lives is read with shell built-ins alone; putting the old folder back is retried.
std::string replacementScript(int waitSteps) {
    return "PATH=/usr/bin:/bin\n"
           "exec </dev/null >/dev/null 2>&1\n"
           "pid=$1 fresh=$2 target=$3 old=$4 staging=$5\n"
           "now() { read -r up rest </proc/uptime; cs=${up%.*}${up#*.}; }\n"
           "alive() {\n"
           "  kill -0 \"$pid\" || return 1\n"
           "  state=\n"
           "  while read -r key value rest; do\n"
           "    if [ \"$key\" = State: ]; then state=$value; break; fi\n"
           "  done <\"/proc/$pid/status\"\n"
           "  case \"$state\" in Z*) return 1;; esac\n"
           "  return 0\n"
           "}\n"
           "now; deadline=$((cs + " +
           std::to_string(int64_t(waitSteps) * 20) +
           "))\n"
           "while alive; do\n"
           "  now; [ \"$cs\" -ge \"$deadline\" ] && break\n"
           "  sleep 0.2\n"
           "done\n"
           "if alive; then rm -rf -- \"$staging\"; exit 0; fi\n"
           "if mv -T -- \"$target\" \"$old\"; then\n"
           "  if mv -T -- \"$fresh\" \"$target\"; then\n"
           "    rm -rf -- \"$old\"\n"
           "  else\n"
           "    n=0\n"
           "    until mv -T -- \"$old\" \"$target\" || [ \"$n\" -ge 50 ]; do n=$((n + 1)); sleep 0.2; done\n"
           "  fi\n"
           "fi\n"
           "setsid \"$target/qxvell\" &\n"
           "rm -rf -- \"$staging\"\n";
}

}  // namespace

// ---- configuration

Updater::Config Updater::configure(bool dev, const Environment& env, const std::string& current) {
    Config c;
    c.current = current;
    std::string key = QXVELL_UPDATE_PUBKEY;
    if (dev) {
        c.manifest = env("QXVELL_UPDATE_MANIFEST").value_or("");
        c.prefix = env("QXVELL_UPDATE_PREFIX").value_or("");
        c.autoInstall = env("QXVELL_UPDATE_AUTOINSTALL") == "1";
        if (auto given = env("QXVELL_UPDATE_PUBKEY")) key = *given;
    } else {
        c.manifest = QXVELL_UPDATE_MANIFEST_URL;
        c.prefix = QXVELL_UPDATE_PREFIX_URL;
    }
    c.publicKey = decodePublicKey(key).value_or(Bytes());
    // A release build checks only when it was given all three; a developer build whenever a
    // manifest is named (without a prefix or key it refuses what it finds).
    c.off = c.manifest.empty() || (!dev && (c.prefix.empty() || c.publicKey.empty()));
    c.installDir = runningFolder();
    c.tempDir = temporaryFolder();
    return c;
}

Updater::Updater(Config config, Hooks hooks) : config_(std::move(config)), hooks_(std::move(hooks)) {}

Updater::~Updater() { stop(); }

void Updater::stop() { workers_.close(); }

// ---- state

std::string Updater::state() const {
    std::lock_guard<std::mutex> guard(lock_);
    return state_;
}

bool Updater::hasUpdateLocked() const {
    if (latest_.empty()) return false;
    if (compareVersions(latest_, config_.current) == 1) return true;
    return rollback_ && latest_ != config_.current;
}

JSON::Value Updater::statusLocked() const {
    return JSON::Value::object({{"success", true},
                                {"hasUpdate", hasUpdateLocked()},
                                {"currentVersion", config_.current},
                                {"latestVersion", latest_},
                                {"notes", notes_},
                                {"size", size_},
                                {"state", state_},
                                {"error", error_}});
}

JSON::Value Updater::status() const {
    std::lock_guard<std::mutex> guard(lock_);
    return statusLocked();
}

void Updater::emit(const std::string& name, const JSON::Value& payload) const {
    if (hooks_.emit) hooks_.emit(name, payload);
}

void Updater::setState(const std::string& state, const std::string& error) {
    JSON::Value doc;
    {
        std::lock_guard<std::mutex> guard(lock_);
        state_ = state;
        error_ = error;
        doc = statusLocked();
    }
    emit("app-update-state", doc);
}

void Updater::fail(const std::string& reason) {
    Log::write("[更新] 没装上：" + reason);
    setState("failed", reason);
}

// ---- versions, addresses and the manifest

int Updater::compareVersions(std::string_view a, std::string_view b) {
    auto pieces = [](std::string_view text) {
        std::vector<int64_t> out;
        size_t start = 0;
        while (start <= text.size()) {
            const size_t end = std::min(text.find('.', start), text.size());
            std::string_view piece = text.substr(start, end - start);
            start = end + 1;
            if (piece.empty()) continue;
            std::string_view digits = piece.front() == '+' ? piece.substr(1) : piece;
            int64_t value = 0;
            const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            // "+-1" is not a number; neither is anything with a tail.
            if (digits.empty() || (piece.front() == '+' && digits.front() == '-') || ec != std::errc() ||
                ptr != digits.data() + digits.size())
                value = 0;
            out.push_back(value);
        }
        return out;
    };
    const auto x = pieces(a);
    const auto y = pieces(b);
    for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        const int64_t p = i < x.size() ? x[i] : 0;
        const int64_t q = i < y.size() ? y[i] : 0;
        if (p != q) return p > q ? 1 : -1;
    }
    return 0;
}

namespace {

// Scheme and server in lower case, and the path, query and fragment as written; none when the
// address is not http(s) or names a user.
struct Parts {
    std::string origin;
    std::string_view path;
};

std::optional<Parts> partsOf(std::string_view url) {
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    const size_t pathAt = std::min(url.find_first_of("/?#", sep + 3), url.size());
    std::string origin(url.substr(0, pathAt));
    for (char& c : origin) c = char(std::tolower(uint8_t(c)));
    if (!origin.starts_with("https://") && !origin.starts_with("http://")) return std::nullopt;
    if (origin.size() == sep + 3 || origin.find('@') != std::string::npos) return std::nullopt;
    std::string_view path = url.substr(pathAt);
    path = path.substr(0, std::min(path.find_first_of("?#"), path.size()));
    return Parts{std::move(origin), path};
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path as the server reads it, escapes undone; none when an escape is broken or hides a
// separator, a backslash, a control character or another escape (read twice by some servers).
std::optional<std::string> decodedPath(std::string_view path) {
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            out += path[i];
            continue;
        }
        if (i + 2 >= path.size() || hexValue(path[i + 1]) < 0 || hexValue(path[i + 2]) < 0) return std::nullopt;
        const char c = char(hexValue(path[i + 1]) * 16 + hexValue(path[i + 2]));
        if (c == '/' || c == '\\' || c == '%' || uint8_t(c) < 0x20 || c == 0x7f) return std::nullopt;
        out += c;
        i += 2;
    }
    return out;
}

// A package address lies under the prefix when, read as its server reads it, it names the same
// scheme and server and a path inside the prefix's folder with no step out of it: "." and ".."
// segments are refused however they are written (plain, escaped in any case), and so is any
// escape that hides a separator.
bool allowedUnder(std::string_view prefix, std::string_view url) {
    if (prefix.empty() || url.empty() || url.find("..") != std::string_view::npos) return false;
    if (url.find_first_of("@\\") != std::string_view::npos) return false;
    const auto base = partsOf(prefix);
    const auto target = partsOf(url);
    if (!base || !target || base->origin != target->origin) return false;
    const auto path = decodedPath(target->path);
    const auto folder = decodedPath(base->path);
    if (!path || !folder || !path->starts_with(*folder)) return false;
    // The prefix names a folder: "/pkg" does not cover "/pkg-other/…".
    if (!folder->ends_with('/') && path->size() > folder->size() && (*path)[folder->size()] != '/') return false;
    size_t at = 0;
    while (at <= path->size()) {
        const size_t slash = std::min(path->find('/', at), path->size());
        const std::string_view segment = std::string_view(*path).substr(at, slash - at);
        if (segment == "." || segment == "..") return false;
        at = slash + 1;
    }
    return true;
}

}  // namespace

bool Updater::packageURLAllowed(std::string_view url) const { return allowedUnder(config_.prefix, url); }

Updater::Reading Updater::readManifest(ByteView body, const std::string& current, const std::string& prefix) {
    Reading r;
    const auto manifest = JSON::parseObject(body);
    if (!manifest) {
        r.error = "连不上更新服务器";
        return r;
    }
    Offer& o = r.offer;
    o.version = trimmed(JSON::string(*manifest, "version", ""));
    if (o.version.empty()) {
        r.error = "更新信息没有版本号";
        return r;
    }
    o.url = trimmed(JSON::string(*manifest, "url", ""));
    o.sha = lower(trimmed(JSON::string(*manifest, "sha256", "")));
    if (o.version != current && (!allowedUnder(prefix, o.url) || o.sha.size() != 64)) {
        r.error = "更新信息不可用";
        return r;
    }
    o.notes = JSON::string(*manifest, "notes", "");
    if (o.notes.empty()) {
        std::string joined;
        bool first = true;
        for (const auto& note : JSON::array(*manifest, "notes").elements()) {
            if (!note.isString()) continue;
            if (!first) joined += "\n";
            joined += JSON::toString(note, "");
            first = false;
        }
        o.notes = joined;
    }
    o.size = std::max<int64_t>(0, JSON::int_(*manifest, "size", 0));
    o.rollback = JSON::bool_(*manifest, "rollback", false);
    return r;
}

std::optional<Bytes> Updater::decodePublicKey(std::string_view text) {
    // As the signing tool prints it, line end and all.
    auto key = Base64::decode(trimmed(text, " \t\r\n"));
    if (!key || key->size() != 32) return std::nullopt;
    return key;
}

bool Updater::verifySignature(ByteView publicKey, ByteView message, ByteView signature) {
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
    if (key == nullptr) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// ---- checks

void Updater::noticeStuckReplacement() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (state_ != "restarting" || pendingStaging_.empty()) return;
        std::error_code ec;
        if (fs::exists(fs::symlink_status(pendingStaging_, ec))) return;
        pendingStaging_.clear();
    }
    // The replacement removes its staging folder without swapping only while this process lives.
    Log::write("[更新] 旧进程没退出，没换");
    setState("idle", "");
}

std::string Updater::check(const std::stop_token& stop) {
    noticeStuckReplacement();
    if (config_.off) return "这一版不检查更新";
    const HttpReply reply = Http::request("GET", config_.manifest, {{"Cache-Control", "no-cache"}}, std::nullopt,
                                          kManifestSeconds, {.stop = stop, .maxBody = kMaxManifestBytes});
    if (reply.status != 200) return "连不上更新服务器";
    Reading reading = readManifest(reply.body, config_.current, config_.prefix);
    if (reading.error == "更新信息不可用") Log::write("[更新] 清单不可用，忽略：" + reading.offer.url);
    if (!reading.error.empty()) return reading.error;
    const Offer& o = reading.offer;
    bool recovered = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        latest_ = o.version;
        url_ = o.url;
        sha_ = o.sha;
        size_ = o.size;
        notes_ = o.notes;
        rollback_ = o.rollback;
        recovered = state_ == "failed";
    }
    if (recovered) setState("idle", "");
    return "";
}

JSON::Value Updater::checkForUpdate(const std::stop_token& stop) {
    noticeStuckReplacement();
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (state_ == "downloading" || state_ == "restarting") return statusLocked();
    }
    const std::string error = check(stop);
    JSON::Value doc = status();
    if (!error.empty() && !config_.off) doc.set("error", error);
    return doc;
}

JSON::Value Updater::installUpdate() {
    Offer offer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!hasUpdateLocked() || state_ == "downloading" || state_ == "restarting") return statusLocked();
        offer.version = latest_;
        offer.url = url_;
        offer.sha = sha_;
        offer.size = size_;
    }
    setState("downloading", "");
    Log::write("[更新] 开始下载 " + offer.version + "：" + offer.url);
    CURLU* parsed = curl_url();
    const bool wellFormed = parsed && curl_url_set(parsed, CURLUPART_URL, offer.url.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(parsed);
    if (!wellFormed || !packageURLAllowed(offer.url)) {
        fail("下载地址不对");
        return status();
    }
    const bool started =
        workers_.start("update-install", [this, offer](std::stop_token stop) { attempt(offer, stop); });
    if (!started) fail("下载失败");
    return status();
}

void Updater::autoCheck(const std::stop_token& stop) {
    if (!check(stop).empty()) return;
    bool announce = false;
    JSON::Value doc;
    std::string latest;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (hasUpdateLocked() && latest_ != notifiedFor_) {
            notifiedFor_ = latest_;
            announce = true;
        }
        latest = latest_;
        doc = statusLocked();
    }
    if (!announce) return;
    Log::write("[更新] 有新版本 " + latest + "，本机 " + config_.current);
    emit("app-update-available", doc);
    if (config_.autoInstall) installUpdate();
}

void Updater::checkLoop(const std::weak_ptr<Updater>& updater, const std::stop_token& stop) {
    if (!WorkerSet::pause(stop, kCheckDelayMs)) return;
    for (;;) {
        {
            auto self = updater.lock();
            if (!self) return;
            self->autoCheck(stop);
        }
        if (!WorkerSet::pause(stop, kCheckIntervalMs)) return;
    }
}

// ---- download and installation

void Updater::reportProgress(int64_t received, int64_t total) {
    const int64_t now = hooks_.clockMs ? hooks_.clockMs() : Clock::ms();
    if (now - lastProgressAt_ < kProgressIntervalMs) return;
    lastProgressAt_ = now;
    emit("boot-progress", JSON::Value::object({{"name", "app-update"}, {"received", received}, {"total", total}}));
}

void Updater::attempt(const Offer& offer, const std::stop_token& stop) {
    const fs::path folder = makePrivateFolder(config_.tempDir, "qxvell-update-");
    if (folder.empty()) return fail("存不下下载的文件");
    const fs::path package = folder / "package";
    const fs::path signature = folder / "package.sig";
    lastProgressAt_ = 0;
    const Fetched got = fetch(offer.url, package, kMaxPackageBytes, stop, [this, &offer](int64_t now, int64_t total) {
        reportProgress(now, total < 1 ? offer.size : total);
    });
    std::string reason;
    if (got.storeFailed) {
        reason = "存不下下载的文件";
    } else if (got.status == 0) {
        reason = "下载失败：" + got.failure;
    } else if (got.status != 200) {
        reason = "下载失败（" + std::to_string(got.status) + "）";
    }
    if (!reason.empty()) {
        removeQuietly(folder);
        return fail(reason);
    }
    emit("boot-progress",
         JSON::Value::object({{"name", "app-update"}, {"received", got.received}, {"total", got.received}}));
    // A signature that cannot be fetched is a missing one; the installation says so.
    const Fetched sig = fetch(offer.url + ".sig", signature, kMaxSignatureBytes, stop, nullptr);
    if (sig.status != 200) removeQuietly(signature);

    reason = install(package, signature, offer, stop);
    removeQuietly(folder);
    if (!reason.empty()) return fail(reason);
    Log::write("[更新] 装好 " + offer.version + "，重开");
    setState("restarting", "");
    if (WorkerSet::pause(stop, config_.restartDelayMs) && hooks_.terminate) hooks_.terminate();
}

std::string Updater::install(const fs::path& package, const fs::path& signature, const Offer& offer,
                             const std::stop_token& stop) {
    const auto bytes = FileIO::read(package);
    if (!bytes) return "读不了下载的文件";
    const std::string digest = Hex::encode(Hash::sha256(*bytes));
    if (digest != offer.sha) {
        Log::write("[更新] sha256 不对：" + digest);
        return "下载的文件不完整，请重试";
    }
    const auto sig = FileIO::readRegularText(signature, kMaxSignatureBytes);
    if (!sig || sig->size() != 64) return "新版本的签名读不出来";
    const ByteView sigBytes(reinterpret_cast<const uint8_t*>(sig->data()), sig->size());
    if (config_.publicKey.size() != 32) {
        Log::write("[更新] 签名不对：这一版没有公钥");
        return "新版本的签名不对，没有装";
    }
    if (!verifySignature(config_.publicKey, *bytes, sigBytes)) {
        Log::write("[更新] 签名不对：和公钥对不上");
        return "新版本的签名不对，没有装";
    }
    if (stop.stop_requested()) return "下载失败";

    // The new folder is unpacked beside the old one, so that the swap is two renames on one disk.
    const fs::path target = config_.installDir;
    const fs::path parent = target.parent_path();
    if (target.empty() || !writable(target) || !writable(parent)) {
        Log::write("[更新] 换不了 " + target.string() + "：没有写权限");
        return "没有权限替换「" + parent.filename().string() + "」里的 " + kProgramFolder + "，请到官网下载新版安装";
    }
    const fs::path staging = makePrivateFolder(parent, ".qxvell-update-");
    if (staging.empty()) return "解不开下载的文件";
    if (auto why = UpdateArchive::extract(*bytes, UpdateArchive::kindOf(offer.url), staging); !why.empty()) {
        Log::write("[更新] 解不开：" + why);
        removeQuietly(staging);
        return "解不开下载的文件";
    }
    const fs::path fresh = staging / kProgramFolder;
    if (!isDirectory(fresh) || !isRegularFile(fresh / "qxvell")) {
        removeQuietly(staging);
        return std::string("下载的文件里没有 ") + kProgramFolder;
    }
    const auto version = FileIO::readRegularText(fresh / "VERSION", kMaxVersionFileBytes);
    const std::string packaged = trimmed(version.value_or(""), " \t\r\n");
    if (packaged != offer.version) {
        Log::write("[更新] 版本号对不上：包里 " + packaged + "，清单 " + offer.version);
        removeQuietly(staging);
        return "新版本的版本号对不上，没有装";
    }
    const fs::path old = parent / (".QXVell-old-" + Random::hex(4));
    std::string error;
    if (stop.stop_requested() ||
        !launchReplacement(fresh, staging, target, old, int(::getpid()), config_.replaceWaitSteps, &error)) {
        Log::write("[更新] 起不来替换脚本：" + (stop.stop_requested() ? std::string("程序在退出") : error));
        removeQuietly(staging);
        return "起不来替换程序";
    }
    std::lock_guard<std::mutex> guard(lock_);
    pendingStaging_ = staging;
    return "";
}

bool Updater::launchReplacement(const fs::path& fresh, const fs::path& staging, const fs::path& target,
                                const fs::path& old, int pid, int waitSteps, std::string* error) {
    // setsid forks: the script runs in a session of its own, outlives this process and is nobody's
    // child here; this call returns once the script has let go of its output.
    const auto ran = runProcess("/usr/bin/setsid", {"-f", "/bin/sh", "-c", replacementScript(waitSteps), "qxvell-update",
                                                    std::to_string(pid), fresh.string(), target.string(), old.string(),
                                                    staging.string()},
                                kLaunchSeconds);
    if (!ran && error) *error = "setsid 运行不了";
    return ran.has_value();
}

}  // namespace qxvell
