// The endpoint's reading of requests and its answers: plain functions, no GTK, so that the fuzz
// target reads requests exactly as the program does.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "QXVell/shell/DevEval.h"
#include "QXVellCore/foundation/Data.h"

namespace qxvell {

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The trimmed value of a header line whose name is `name` (lower case); none for other lines.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || lowered(trimmed(line.substr(0, colon))) != name) return std::nullopt;
    return trimmed(line.substr(colon + 1));
}

// Equal texts in a time that does not depend on where they first differ.
bool sameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        default: return "Error";
    }
}

}  // namespace

std::optional<DevEval::Request> DevEval::parseRequest(ByteView buffer) {
    const std::string_view all(reinterpret_cast<const char*>(buffer.data()), buffer.size());
    const size_t end = all.find(kHeaderEnd);
    if (end == std::string_view::npos) return std::nullopt;
    Request request;
    request.headerBytes = end + kHeaderEnd.size();
    const std::string header = Data::utf8Text(buffer, 0, end);
    for (size_t start = 0; start <= header.size();) {
        size_t stop = header.find("\r\n", start);
        if (stop == std::string::npos) stop = header.size();
        if (stop > start) request.lines.push_back(header.substr(start, stop - start));
        start = stop + 2;
    }
    if (!request.lines.empty()) {
        const std::string& first = request.lines.front();
        const size_t win = first.find("win=");
        if (win != std::string::npos) {
            const size_t from = win + 4;
            const size_t to = first.find_first_of(" &", from);
            request.window = first.substr(from, to == std::string::npos ? std::string::npos : to - from);
        }
    }
    for (const auto& line : request.lines) {
        if (lowered(line.substr(0, 15)) != "content-length:") continue;
        request.contentLength = Data::parseDecimal(trimmed(std::string_view(line).substr(15))).value_or(0);
    }
    const size_t body = buffer.size() - request.headerBytes;
    if (request.contentLength >= 0 && uint64_t(request.contentLength) <= body) {
        request.complete = true;
        request.script = Data::utf8Text(buffer, request.headerBytes, size_t(request.contentLength));
    }
    return request;
}

DevEval::Verdict DevEval::judge(size_t bufferBytes, const std::optional<Request>& request, std::string_view token,
                                int port) {
    const auto refuse = [](int status, std::string error) { return Verdict{Verdict::refuse, status, std::move(error)}; };
    if (!request) {
        return bufferBytes >= kMaxRequestBytes ? refuse(400, "请求太大") : Verdict{};
    }
    if (request->contentLength < 0) return refuse(400, "Content-Length 不对");
    if (uint64_t(request->contentLength) > kMaxRequestBytes - std::min(request->headerBytes, kMaxRequestBytes)) {
        return refuse(400, "请求太大");
    }
    // The caller is checked as soon as the header is here; nothing of a refused request runs.
    bool tokenSeen = false, tokenGood = true, hostGood = false;
    const std::string host = "127.0.0.1:" + std::to_string(port);
    for (size_t i = 1; i < request->lines.size(); ++i) {
        const std::string& line = request->lines[i];
        if (headerValue(line, "origin")) return refuse(403, "不接受网页发来的请求");
        if (auto value = headerValue(line, "host")) {
            if (*value != host) return refuse(403, "Host 不对");
            hostGood = true;
        }
        if (auto value = headerValue(line, kTokenHeader)) {
            tokenSeen = true;
            tokenGood = tokenGood && sameSecret(*value, token);
        }
    }
    if (!tokenSeen || !tokenGood || token.empty()) return refuse(403, "令牌不对");
    if (!hostGood) return refuse(403, "Host 不对");
    return request->complete ? Verdict{Verdict::run, 0, {}} : Verdict{};
}

std::optional<int> DevEval::portFrom(std::string_view value) {
    bool negative = false;
    if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
        negative = value.front() == '-';
        value.remove_prefix(1);
    }
    if (value.empty()) return std::nullopt;
    int port = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
        if (port > 65535) return std::nullopt;
    }
    if (negative && port != 0) return std::nullopt;
    return port;
}

std::string DevEval::replyBytes(const JSON::Value& document, int status) {
    if (status == 0) status = document.get("ok") == JSON::Value(true) ? 200 : 500;
    const std::string text = JSON::text(document);
    return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
           "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
           "\r\nConnection: close\r\n\r\n" + text;
}

JSON::Value DevEval::outcome(const std::optional<std::string>& returned, const std::string& failure) {
    if (!returned) return JSON::Value::object({{"ok", false}, {"error", failure}});
    auto parsed = JSON::parseText(*returned);
    return JSON::Value::object({{"ok", true}, {"result", parsed ? *parsed : JSON::Value(*returned)}});
}

std::string DevEval::wrapScript(const std::string& script) {
    return "const __r = await (async () => { " + script +
           "\n })(); return JSON.stringify(__r === undefined ? null : __r);";
}

}  // namespace qxvell
