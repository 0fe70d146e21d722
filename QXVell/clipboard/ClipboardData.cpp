#include "QXVell/clipboard/ClipboardData.h"

#include <algorithm>
#include <cstring>

namespace qxvell::ClipboardData {

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return text;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; none for a broken escape.
std::optional<std::string> percentDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(char(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// The lines of a uri-list: CR LF or LF ends a line; blank lines and comments are left out.
std::vector<std::string> uriLines(const std::string& list) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find('\n', start);
        if (end == std::string::npos) end = list.size();
        std::string line = list.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        size_t lead = 0;
        while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
        line.erase(0, lead);
        if (!line.empty() && line[0] != '#') lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

}  // namespace

bool isTextTarget(const std::string& target) {
    return target == "UTF8_STRING" || target == "STRING" || target == "TEXT" || target == "COMPOUND_TEXT" ||
           startsWith(lower(target), "text/plain");
}

bool isImageTarget(const std::string& target) {
    return target == "image/png" || target == "image/bmp" || target == "image/tiff";
}

bool isFilesTarget(const std::string& target) {
    return target == "text/uri-list" || target == "x-special/gnome-copied-files";
}

ClipContent::Kind kindOfTargets(const std::vector<std::string>& targets) {
    const auto any = [&](bool (*test)(const std::string&)) { return std::any_of(targets.begin(), targets.end(), test); };
    if (any(isFilesTarget)) return ClipContent::Kind::files;
    if (any(isTextTarget)) return ClipContent::Kind::text;
    if (any(isImageTarget)) return ClipContent::Kind::image;
    return ClipContent::Kind::none;
}

std::vector<std::string> parseUriList(const std::string& list, const std::string& hostName) {
    std::vector<std::string> paths;
    for (const std::string& line : uriLines(list)) {
        if (!startsWith(lower(line.substr(0, 7)), "file://")) continue;
        const std::string rest = line.substr(7);
        const size_t slash = rest.find('/');
        if (slash == std::string::npos) continue;
        const std::string host = lower(rest.substr(0, slash));
        if (!host.empty() && host != "localhost" && (hostName.empty() || host != lower(hostName))) continue;
        // A query or fragment is not part of a file's name.
        std::string encoded = rest.substr(slash);
        encoded = encoded.substr(0, encoded.find_first_of("?#"));
        auto path = percentDecode(encoded);
        if (!path || path->empty() || (*path)[0] != '/' || path->find('\0') != std::string::npos) continue;
        paths.push_back(std::move(*path));
    }
    return paths;
}

size_t countUris(const std::string& list) { return uriLines(list).size(); }

std::string fileUri(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.' || c == '~' || c == '/';
        if (keep) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string uriList(const std::vector<std::string>& paths) {
    std::string out;
    for (const auto& path : paths) out += fileUri(path) + "\r\n";
    return out;
}

std::string gnomeCopiedFiles(const std::vector<std::string>& paths) {
    std::string out = "copy";
    for (const auto& path : paths) out += "\n" + fileUri(path);
    return out;
}

std::string latin1ToUtf8(const std::string& latin1) {
    std::string out;
    out.reserve(latin1.size());
    for (unsigned char c : latin1) {
        if (c < 0x80) {
            out.push_back(char(c));
        } else {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string utf8ToLatin1(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out.push_back(char(c));
            ++i;
            continue;
        }
        size_t length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        bool valid = length != 0 && i + length <= utf8.size();
        uint32_t code = length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; valid && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(utf8[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        if (!valid) {
            out.push_back('?');
            ++i;
            continue;
        }
        out.push_back(code <= 0xFF ? char(code) : '?');
        i += length;
    }
    return out;
}

std::vector<uint32_t> atomsOfProperty(const uint8_t* data, size_t items) {
    std::vector<uint32_t> atoms;
    atoms.reserve(items);
    for (size_t i = 0; i < items; ++i) {
        unsigned long value = 0;
        std::memcpy(&value, data + i * sizeof(unsigned long), sizeof value);
        atoms.push_back(uint32_t(value));
    }
    return atoms;
}

bool IncrReader::add(const uint8_t* data, size_t size) {
    if (done_) return !overflowed_;
    if (size == 0) {
        done_ = true;
        return !overflowed_;
    }
    if (overflowed_) return false;
    if (size > cap_ - data_.size()) {
        overflowed_ = true;
        Bytes().swap(data_);
        return false;
    }
    data_.insert(data_.end(), data, data + size);
    return true;
}

std::optional<Bytes> IncrReader::take() {
    if (!done_ || overflowed_) return std::nullopt;
    return std::move(data_);
}

std::pair<size_t, size_t> IncrWriter::next(size_t chunkMax) {
    const size_t size = std::min(chunkMax, data.size() - offset);
    const std::pair<size_t, size_t> piece{offset, size};
    offset += size;
    if (size == 0) finished = true;
    return piece;
}

}  // namespace qxvell::ClipboardData
