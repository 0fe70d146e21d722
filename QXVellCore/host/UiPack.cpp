#include "QXVellCore/host/UiPack.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Http.h"
#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

namespace fs = std::filesystem;

namespace {

constexpr size_t kPathPiecesMax = 8;
constexpr size_t kPathPieceMax = 120;
constexpr double kManifestTimeoutS = 8;
constexpr double kFileTimeoutS = 60;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string trimmed(std::string_view text) {
    const char* space = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return "";
    const size_t last = text.find_last_not_of(space);
    return std::string(text.substr(first, last - first + 1));
}

std::string readText(const fs::path& path) {
    const auto bytes = FileIO::read(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

bool writeWhole(const fs::path& path, std::string_view text) {
    const ByteView bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return FileIO::replace(path, bytes, 0644);
}

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return text;
}

bool isHexDigits(std::string_view text) {
    for (char c : text) {
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit && !letter) return false;
    }
    return true;
}

std::string digestHex(ByteView bytes) { return Hex::encode(Hash::sha256(bytes)); }

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

bool isLoopbackHost(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 written as a plain dotted quad.
    const auto parts = split(host, '.');
    if (parts.size() != 4 || parts[0] != "127") return false;
    for (auto part : parts) {
        int value = -1;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value < 0 || value > 255) {
            return false;
        }
    }
    return true;
}

}  // namespace

UiPack::UiPack(const fs::path& dataDirectory, std::string manifestURL, std::string origin, std::string apiLevel,
               bool dev)
    : manifestURL_(std::move(manifestURL)),
      origin_(std::move(origin)),
      root_(dataDirectory / "ui"),
      apiLevel_(std::move(apiLevel)),
      dev_(dev),
      enabled_(startsWith(manifestURL_, "http") && isAllowedAddress(manifestURL_, dev)) {
    std::error_code ec;
    fs::create_directories(root_, ec);
    if (!enabled_) return;
    const std::string current = trimmed(readText(root_ / kCurrent));
    if (isInstalled(current)) version_ = current;
}

bool UiPack::isSafeName(std::string_view name, size_t maxLength) {
    if (name.empty() || name.size() > maxLength || name == "." || name == "..") return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool UiPack::isSafePath(std::string_view path) {
    const auto pieces = split(path, '/');
    if (pieces.empty() || pieces.size() > kPathPiecesMax) return false;
    for (auto piece : pieces) {
        if (!isSafeName(piece, kPathPieceMax)) return false;
    }
    return true;
}

int UiPack::compareVersions(std::string_view a, std::string_view b) {
    auto numbers = [](std::string_view text) {
        std::vector<int64_t> out;
        for (auto piece : split(text, '.')) {
            if (piece.empty()) continue;
            int64_t value = 0;
            const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
            if (ec != std::errc() || end != piece.data() + piece.size()) value = 0;
            out.push_back(value);
        }
        return out;
    };
    const auto x = numbers(a);
    const auto y = numbers(b);
    for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        const int64_t p = i < x.size() ? x[i] : 0;
        const int64_t q = i < y.size() ? y[i] : 0;
        if (p != q) return p < q ? -1 : 1;
    }
    return 0;
}

bool UiPack::isAllowedAddress(std::string_view url, bool dev) {
    std::string_view rest;
    bool secure = false;
    if (startsWith(url, "https://")) {
        rest = url.substr(8);
        secure = true;
    } else if (startsWith(url, "http://")) {
        rest = url.substr(7);
    } else {
        return false;
    }
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
    if (secure) return true;
    if (!dev) return false;
    std::string_view host = authority;
    if (startsWith(host, "[")) {
        host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return isLoopbackHost(host);
}

bool UiPack::isInstalled(const std::string& version) const {
    if (!isSafeName(version, kVersionMax)) return false;
    std::error_code ec;
    return fs::exists(folder(version) / kMarker, ec);
}

std::string UiPack::version() const {
    std::lock_guard<std::mutex> guard(lock_);
    return version_;
}

std::string UiPack::error() const {
    std::lock_guard<std::mutex> guard(lock_);
    return error_;
}

std::string UiPack::fail(const std::string& message) {
    std::lock_guard<std::mutex> guard(lock_);
    error_ = message;
    return "";
}

void UiPack::removeQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

std::string UiPack::update(const std::stop_token& stop) {
    if (!enabled_) return "";

    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    const HttpReply reply = Http::request("GET", manifestURL_ + "?_=" + std::to_string(now),
                                          {{"Cache-Control", "no-cache"}}, std::nullopt, kManifestTimeoutS,
                                          {.stop = stop});
    const auto manifest = reply.status == 200 ? JSON::parseObject(reply.body) : std::nullopt;
    if (!manifest || JSON::int_(*manifest, "v", 0) != 1) return fail("连不上界面服务器或清单格式不对");

    const std::string version = JSON::string(*manifest, "version", "");
    const std::string base = JSON::string(*manifest, "base", "");
    // "current" is the file naming the active version: a version of that name would replace it.
    const bool reserved = version == kCurrent || startsWith(version, ".");
    if (!isSafeName(version, kVersionMax) || reserved || !startsWith(base, origin_) || base.empty() ||
        base.back() != '/' || !isAllowedAddress(base, dev_) || !isAllowedAddress(origin_, dev_)) {
        return fail("界面清单里的版本号或地址不对");
    }

    const std::string minHost = JSON::string(*manifest, "min_host", "");
    if (!minHost.empty() && compareVersions(apiLevel_, minHost) < 0) {
        return fail("这版界面要 " + minHost + " 以上的客户端");
    }

    std::string current;
    {
        std::lock_guard<std::mutex> guard(lock_);
        error_.clear();
        current = version_;
    }
    if (version == current) return "";
    if (isInstalled(version)) return version;

    std::vector<JSON::Value> entries;
    for (auto& entry : JSON::array(*manifest, "files").elements()) {
        if (entry.isObject()) entries.push_back(std::move(entry));
    }
    if (entries.empty() || entries.size() > kFilesMax) return fail("界面清单里的文件数不对");

    const fs::path dir = folder(version);
    removeQuietly(dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec)) return fail("建不了界面缓存目录");

    const std::optional<fs::path> previous = current.empty() ? std::nullopt : std::optional(folder(current));
    int64_t total = 0;
    bool hasIndex = false;
    for (const auto& entry : entries) {
        const std::string path = JSON::string(entry, "path", "");
        const std::string digest = lower(JSON::string(entry, "sha256", ""));
        const int64_t size = JSON::int_(entry, "size", -1);
        const std::string source = JSON::string(entry, "src", path);
        if (!isSafePath(path) || !isSafePath(source) || size < 0 || size > kFileBytesMax || digest.size() != 64 ||
            !isHexDigits(digest)) {
            removeQuietly(dir);
            return fail("界面清单里有不合规的文件：" + path);
        }
        total += size;
        if (total > kPackBytesMax) {
            removeQuietly(dir);
            return fail("界面包太大");
        }
        const fs::path destination = dir / path;
        fs::create_directories(destination.parent_path(), ec);

        auto matches = [&](const Bytes& bytes) { return int64_t(bytes.size()) == size && digestHex(bytes) == digest; };
        std::optional<Bytes> bytes;
        if (previous) {
            auto old = FileIO::read(*previous / path);
            if (old && matches(*old)) bytes = std::move(old);
        }
        if (!bytes) {
            // A body longer than the manifest says ends the transfer there.
            HttpReply file = Http::request("GET", base + source, {}, std::nullopt, kFileTimeoutS,
                                           {.stop = stop, .maxBody = size_t(std::max<int64_t>(size, 1))});
            if (file.status == 200) bytes = std::move(file.body);
        }
        if (!bytes || !matches(*bytes) || !FileIO::writeInPlace(destination, *bytes, 0644)) {
            removeQuietly(dir);
            return fail("界面文件下载或校验失败：" + path);
        }
        if (path == "index.html") hasIndex = true;
    }
    if (!hasIndex) {
        removeQuietly(dir);
        return fail("界面包里没有 index.html");
    }
    writeWhole(dir / kMarker, version);
    return version;
}

bool UiPack::activate(const std::string& version) {
    if (!isInstalled(version)) return false;
    std::string previous;
    {
        std::lock_guard<std::mutex> guard(lock_);
        previous = version_;
        version_ = version;
    }
    writeWhole(root_ / kCurrent, version);
    std::error_code ec;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name != version && name != previous && name != kCurrent) stale.push_back(it->path());
    }
    for (const auto& path : stale) removeQuietly(path);
    return true;
}

}  // namespace qxvell
