#include "QXVellCore/diag/DiagScrubber.h"

#include "QXVellCore/diag/Diag.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qxvell {

namespace {

constexpr size_t kNone = std::numeric_limits<size_t>::max();
constexpr std::string_view kScheme = "bearer";
constexpr std::string_view kAuthority = "://";

bool isBlank(uint8_t b) { return b == ' ' || b == '\t'; }
bool endsValue(uint8_t b) { return b == ' ' || b == '\t' || b == '\r' || b == '\n'; }
bool endsLine(uint8_t b) { return b == '\r' || b == '\n'; }
bool isHexDigit(uint8_t b) { return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F'); }
bool isTokenByte(uint8_t b) {
    return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '.' || b == '_' ||
           b == '~' || b == '+' || b == '/' || b == '=' || b == '-';
}
// Where an address's authority (user, password, server) ends.
bool endsAuthority(uint8_t b) {
    return endsValue(b) || b == '/' || b == '?' || b == '#' || b == '"' || b == '\'' || b == '<' || b == '>' ||
           b == '\\';
}

size_t skipBlanks(ByteView t, size_t q) {
    while (q < t.size() && isBlank(t[q])) ++q;
    return q;
}

// A quote at q, plain or escaped with a backslash (JSON inside a JSON text): its length, 0 when none.
size_t quoteAt(ByteView t, size_t q, uint8_t& quote) {
    if (q < t.size() && (t[q] == '"' || t[q] == '\'')) {
        quote = t[q];
        return 1;
    }
    if (q + 1 < t.size() && t[q] == '\\' && t[q + 1] == '"') {
        quote = '"';
        return 2;
    }
    return 0;
}

size_t find(ByteView hay, size_t from, const Bytes& needle) {
    if (from >= hay.size() || needle.size() > hay.size() - from) return kNone;
    const void* at = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    return at ? size_t(static_cast<const uint8_t*>(at) - hay.data()) : kNone;
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The values of 4 bytes or more, longest first, equal lengths in their given order.
std::vector<std::string> maskable(const std::vector<std::string>& secrets) {
    std::vector<std::string> out;
    for (const auto& s : secrets)
        if (s.size() >= DiagScrubber::kMinSecretBytes) out.push_back(s);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return out;
}

std::string maskText(std::string text, const std::vector<std::string>& values) {
    for (const auto& v : values) {
        std::string out;
        size_t at = 0;
        for (size_t hit; (hit = text.find(v, at)) != std::string::npos; at = hit + v.size()) {
            out.append(text, at, hit - at);
            out += "***";
        }
        if (at == 0) continue;
        out.append(text, at, std::string::npos);
        text = std::move(out);
    }
    return text;
}

JSON::Value maskValue(const JSON::Value& v, const std::vector<std::string>& values) {
    switch (v.kind()) {
        case JSON::Kind::string:
            return JSON::Value(maskText(JSON::toString(v, ""), values));
        case JSON::Kind::object: {
            JSON::Value out = JSON::Value::object();
            for (const auto& key : v.keys()) out.set(key, maskValue(v.get(key).value_or(JSON::Value()), values));
            return out;
        }
        case JSON::Kind::array: {
            JSON::Value out = JSON::Value::array();
            for (const auto& e : v.elements()) out.push(maskValue(e, values));
            return out;
        }
        default:
            return v;
    }
}

}  // namespace

const std::vector<std::string_view>& DiagScrubber::keywords() {
    // The first nine name what the program itself logs; the rest catch headers, JSON fields and
    // the keys the program stores beside its devices.
    static const std::vector<std::string_view> list = {
        "密码",     "连接码", "识别码", "验证码", "password", "passwd",     "token", "ticket",
        "secret",   "authorization", "cookie", "pair_key", "channelkey", "cred",  "seal",
        "api_key",  "apikey", "api-key", "private_key", "pwd", "session"};
    return list;
}

DiagScrubber DiagScrubber::init(const std::vector<std::string>& secrets) {
    DiagScrubber s;
    for (const auto& v : maskable(secrets)) s.needles.emplace_back(bytesOf(v), Kind::value);
    s.needles.emplace_back(bytesOf(kTokenPrefix), Kind::qxvc);
    for (const auto word : keywords()) s.needles.emplace_back(bytesOf(word), Kind::word);
    s.needles.emplace_back(bytesOf(kAuthority), Kind::userinfo);
    s.needles.emplace_back(bytesOf(kScheme), Kind::bearer);
    for (const auto& [needle, kind] : s.needles) {
        const std::string_view text(reinterpret_cast<const char*>(needle.data()), needle.size());
        s.wholeLine_.push_back(kind == Kind::word && (text == "authorization" || text == "cookie"));
        s.schemeWord_.push_back(kind == Kind::word && text == "token");
    }
    return s;
}

Bytes DiagScrubber::lowercased(ByteView text) {
    Bytes out(text.begin(), text.end());
    for (auto& b : out)
        if (b >= 'A' && b <= 'Z') b = uint8_t(b + ('a' - 'A'));
    return out;
}

size_t DiagScrubber::extent(ByteView t, size_t p, size_t index) const {
    const auto& [needle, kind] = needles[index];
    size_t q = p + needle.size();
    const size_t n = t.size();
    switch (kind) {
        case Kind::value:
            return q;
        case Kind::qxvc: {
            size_t end = q;
            while (end < n && isHexDigit(t[end])) ++end;
            return end - q >= kMinPrefixedHex ? end : 0;
        }
        case Kind::bearer: {
            if (q >= n || !isBlank(t[q])) return 0;
            q = skipBlanks(t, q);
            size_t end = q;
            while (end < n && !endsValue(t[end])) ++end;
            return end > q ? end : 0;
        }
        case Kind::userinfo: {
            // "scheme://user:password@server": everything before the last "@" of the authority.
            size_t end = q;
            size_t at = 0;
            while (end < n && !endsAuthority(t[end])) {
                if (t[end] == '@') at = end;
                ++end;
            }
            return at > q ? at : 0;
        }
        case Kind::word: {
            const size_t afterWord = q;
            uint8_t quote = 0;
            q += quoteAt(t, q, quote);  // the closing quote of a quoted key
            q = skipBlanks(t, q);
            if (q >= n) return 0;
            if (t[q] == ':' || t[q] == '=') {
                q += 1;
            } else if (q + 2 < n && t[q] == 0xEF && t[q + 1] == 0xBC && t[q + 2] == 0x9A) {
                q += 3;  // "："
            } else if (schemeWord_[index] && q > afterWord && isBlank(t[afterWord])) {
                // "token abc123…": the next word, when it looks like a token.
                size_t end = q;
                while (end < n && isTokenByte(t[end])) ++end;
                return end - q >= kMinSchemeToken && (end == n || endsValue(t[end])) ? end : 0;
            } else {
                return 0;
            }
            q = skipBlanks(t, q);
            quote = 0;
            const size_t opened = quoteAt(t, q, quote);
            q += opened;
            size_t end = q;
            if (opened) {
                // A quoted value ends before its closing quote, which stays.
                while (end < n && !endsLine(t[end]) && t[end] != quote &&
                       !(opened == 2 && t[end] == '\\' && end + 1 < n && t[end + 1] == quote)) {
                    ++end;
                }
            } else if (wholeLine_[index]) {
                while (end < n && !endsLine(t[end])) ++end;
            } else {
                while (end < n && !endsValue(t[end])) ++end;
            }
            return end > q ? end : 0;
        }
    }
    return 0;
}

Bytes DiagScrubber::scrub(ByteView t) const {
    const Bytes lower = lowercased(t);
    const ByteView l(lower);
    auto search = [&](size_t i, size_t from) {
        return find(needles[i].second == Kind::value ? t : l, from, needles[i].first);
    };
    std::vector<size_t> next(needles.size());
    for (size_t i = 0; i < needles.size(); ++i) next[i] = search(i, 0);

    Bytes out;
    out.reserve(t.size() + 256);
    size_t c = 0;
    for (;;) {
        size_t best = kNone;
        for (size_t i = 0; i < needles.size(); ++i) {
            if (next[i] != kNone && next[i] < c) next[i] = search(i, c);
            if (next[i] != kNone && (best == kNone || next[i] < next[best])) best = i;
        }
        if (best == kNone) break;
        const size_t p = next[best];
        const size_t end = extent(t, p, best);
        if (end == 0) {
            next[best] = search(best, p + 1);
            continue;
        }
        out.insert(out.end(), t.begin() + ptrdiff_t(c), t.begin() + ptrdiff_t(p));
        const auto& [needle, kind] = needles[best];
        const auto written = t.subspan(p, needle.size());
        auto append = [&out](std::string_view text) { out.insert(out.end(), text.begin(), text.end()); };
        switch (kind) {
            case Kind::value:
                append("***");
                break;
            case Kind::qxvc:
                append(kTokenPrefix);
                append("***");
                break;
            case Kind::word: {
                out.insert(out.end(), written.begin(), written.end());
                // A scheme word keeps its blank; a keyword's separator becomes "=".
                const size_t after = p + needle.size();
                const size_t next = skipBlanks(t, after);
                const bool scheme = schemeWord_[best] && next > after && next < t.size() && t[next] != ':' &&
                                    t[next] != '=' && t[next] != 0xEF;
                append(scheme ? " ***" : "=***");
                break;
            }
            case Kind::bearer:
                out.insert(out.end(), written.begin(), written.end());
                append(" ***");
                break;
            case Kind::userinfo:
                append(kAuthority);
                append("***");
                break;
        }
        c = end;
    }
    out.insert(out.end(), t.begin() + ptrdiff_t(c), t.end());
    return out;
}

JSON::Value Diag::maskJSON(const JSON::Value& value, const std::vector<std::string>& secrets) {
    return maskValue(value, maskable(secrets));
}

}  // namespace qxvell
