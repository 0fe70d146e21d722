#include "QXVellCore/agent/ReceivedPath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "QXVellCore/foundation/Random.h"

namespace qxvell {

namespace {

constexpr int kSuffixFirst = 2;
constexpr int kSuffixLast = 999;
// Random names tried after the numbered ones, when creating rather than looking.
constexpr int kRandomTries = 8;

// Decodes one UTF-8 scalar at `at`; none for a broken or overlong sequence or a surrogate.
std::optional<char32_t> nextScalar(const std::string& text, size_t& at) {
    const auto byte = [&](size_t i) { return uint8_t(text[i]); };
    const uint8_t lead = byte(at);
    size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (at + length > text.size()) return std::nullopt;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kLeast[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    at += length;
    return value;
}

// The Unicode space separators and the tab.
bool isBlank(char32_t c) {
    return c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The component without blanks at either end (the text is valid UTF-8).
std::string trimmed(const std::string& piece) {
    size_t first = piece.size(), last = 0, at = 0;
    while (at < piece.size()) {
        const size_t begin = at;
        const char32_t c = *nextScalar(piece, at);
        if (isBlank(c)) continue;
        if (first == piece.size()) first = begin;
        last = at;
    }
    return first == piece.size() ? std::string() : piece.substr(first, last - first);
}

// (path without extension, extension) where the extension follows the last "." of the last
// component; a leading dot starts no extension.
std::pair<std::string, std::string> splitExtension(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot <= nameAt || dot + 1 == path.size()) return {path, ""};
    return {path.substr(0, dot), path.substr(dot + 1)};
}

std::string variant(const std::pair<std::string, std::string>& parts, const std::string& suffix) {
    std::string out = parts.first + " (" + suffix + ")";
    if (!parts.second.empty()) out += "." + parts.second;
    return out;
}

bool occupied(const std::string& path) {
    std::error_code error;
    // A dangling link still occupies its name.
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

// Walks the candidates in order until `claim` takes one (true) or fails for good (none).
std::optional<std::string> firstClaimed(const std::string& path, const std::function<std::optional<bool>(const std::string&)>& claim) {
    const auto attempt = [&](const std::string& candidate) -> std::optional<std::optional<std::string>> {
        const auto taken = claim(candidate);
        if (!taken) return std::optional<std::string>();
        if (*taken) return std::optional<std::string>(candidate);
        return std::nullopt;
    };
    if (auto done = attempt(path)) return *done;
    const auto parts = splitExtension(path);
    for (int n = kSuffixFirst; n <= kSuffixLast; ++n) {
        if (auto done = attempt(variant(parts, std::to_string(n)))) return *done;
    }
    for (int i = 0; i < kRandomTries; ++i) {
        if (auto done = attempt(variant(parts, Random::hex(4)))) return *done;
    }
    return std::nullopt;
}

}  // namespace

bool hasControlCharacter(const std::string& text) {
    for (char c : text) {
        if (uint8_t(c) < 0x20) return true;
    }
    return false;
}

std::optional<std::string> sanitizeReceivedPath(const std::string& name) {
    std::string text = name;
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    size_t characters = 0;
    for (size_t at = 0; at < text.size(); ++characters) {
        if (!nextScalar(text, at)) return std::nullopt;
    }
    if (characters == 0 || characters > kReceivedPathMaxCharacters) return std::nullopt;

    std::vector<std::string> components;
    size_t start = 0;
    for (;;) {
        const size_t slash = text.find('/', start);
        components.push_back(trimmed(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start)));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (components.size() > kReceivedPathMaxComponents) return std::nullopt;
    std::string out;
    for (const auto& component : components) {
        if (component.empty() || component == "." || component == ".." || component.size() > kReceivedNameMaxBytes ||
            component.find(':') != std::string::npos || hasControlCharacter(component)) {
            return std::nullopt;
        }
        if (!out.empty()) out += '/';
        out += component;
    }
    return out;
}

std::string uniqueFilePath(const std::string& path) {
    if (!occupied(path)) return path;
    const auto parts = splitExtension(path);
    for (int n = kSuffixFirst; n <= kSuffixLast; ++n) {
        std::string candidate = variant(parts, std::to_string(n));
        if (!occupied(candidate)) return candidate;
    }
    return variant(parts, Random::hex(4));
}

FreshFile::~FreshFile() {
    if (fd_ >= 0) ::close(fd_);
}

FreshFile::FreshFile(FreshFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

FreshFile& FreshFile::operator=(FreshFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

int FreshFile::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

std::optional<FreshFile> createUniqueFile(const std::string& path) {
    int fd = -1;
    const auto claimed = firstClaimed(path, [&fd](const std::string& candidate) -> std::optional<bool> {
        for (;;) {
            fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) return true;
            if (errno == EINTR) continue;
            if (errno == EEXIST) return false;
            return std::nullopt;
        }
    });
    if (!claimed) return std::nullopt;
    return FreshFile(fd, *claimed);
}

}  // namespace qxvell
