#include "QXVellCore/transport/RudpPlan.h"

#include <algorithm>
#include <random>

#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/transport/RudpAddr.h"

namespace qxvell {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::vector<std::string_view> splitDots(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

bool isShortDigitGroup(std::string_view part) {
    return !part.empty() && part.size() <= 3 && std::all_of(part.begin(), part.end(), isDigit);
}

std::string dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
           "." + std::to_string(a & 255);
}

// One fan-out target as the rendezvous service wrote it, in its a.b.c.d:port form; none when it
// is anything but a numeric IPv4 address with a usable port.
std::optional<std::string> fanTarget(const JSON::Value& element) {
    if (!element.isString()) return std::nullopt;
    const std::string t = JSON::toString(element, "");
    const size_t colon = t.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string_view host = std::string_view(t).substr(0, colon);
    const std::string_view portText = std::string_view(t).substr(colon + 1);
    if (host.empty() || portText.empty()) return std::nullopt;
    if (!std::all_of(portText.begin(), portText.end(), isDigit)) return std::nullopt;
    int64_t port = 0;
    for (char c : portText) port = std::min<int64_t>(port * 10 + (c - '0'), 65536);  // leading zeros allowed
    if (port < 1 || port > 65535) return std::nullopt;
    if (host.size() < 3 || host.size() > 45) return std::nullopt;
    if (!std::all_of(host.begin(), host.end(), [](char c) { return isDigit(c) || c == '.'; })) return std::nullopt;
    auto addr = RudpAddr::fromHost(host, port);
    if (!addr) return std::nullopt;
    return addr->text();
}

}  // namespace

RudpPlan RudpPlan::parse(std::vector<std::string> candidates, const std::optional<JSON::Value>& punch) {
    RudpPlan plain;
    plain.candidates = std::move(candidates);
    if (!punch) return plain;
    const JSON::Value& r = *punch;

    if (auto v2 = JSON::dict(r, "v2")) {
        auto token = Hex::decode(JSON::string(*v2, "token", ""));
        std::vector<std::string> probes = JSON::strings(*v2, "probes");
        bool ok = token && token->size() == kTokenBytes && probes.size() == 4;
        for (size_t i = 0; ok && i < probes.size(); ++i) {
            auto addr = RudpAddr::parse(probes[i]);
            ok = addr && addr->isIPv4Mapped();
        }
        if (ok) {
            plain.punchToken = std::move(*token);
            plain.probes = std::move(probes);
            return plain;
        }
    }

    RudpPlan plan;
    plan.candidates = plain.candidates;
    if (auto f = JSON::dict(r, "fan")) {
        const JSON::Value to = JSON::array(*f, "to");
        std::vector<std::string> taken;
        for (const auto& element : to.elements()) {
            if (taken.size() >= kMaxFanTo) break;
            auto target = fanTarget(element);
            if (!target || std::find(taken.begin(), taken.end(), *target) != taken.end()) continue;
            taken.push_back(std::move(*target));
        }
        if (!taken.empty()) {
            plan.fan = int(std::clamp<int64_t>(JSON::int_(*f, "n", 0), 0, kMaxFan));
            plan.fanTo = std::move(taken);
        }
    }

    if (auto s = JSON::dict(r, "spray")) {
        const std::string ip = JSON::string(*s, "ip", "");
        if (isDottedIPv4(ip)) {
            int64_t from = 0, step = 1, n = 0, rn = 0, lo = 1024, hi = 65535;
            if (auto seq = JSON::dict(*s, "seq")) {
                from = JSON::int_(*seq, "from", 0);
                step = JSON::int_(*seq, "step", 1);
                n = JSON::int_(*seq, "n", 0);
            }
            if (auto rand = JSON::dict(*s, "rand")) {
                rn = JSON::int_(*rand, "n", 0);
                lo = JSON::int_(*rand, "lo", 1024);
                hi = JSON::int_(*rand, "hi", 65535);
            }
            plan.spray = sprayTargets(ip, from, step, n, rn, lo, hi);
            plan.sprayMs = int(std::clamp<int64_t>(JSON::int_(*s, "ms", 2000), 100, 10000));
            plan.passes = int(std::clamp<int64_t>(JSON::int_(*s, "passes", 1), 1, 4));
        }
    }

    if (!hasWork(plan)) return plain;
    return plan;
}

bool RudpPlan::hasWork(const RudpPlan& plan) {
    return plan.punchToken.has_value() || (plan.fan > 0 && !plan.fanTo.empty()) || !plan.spray.empty();
}

std::vector<std::string> RudpPlan::sprayTargets(std::string_view host, int64_t from, int64_t step, int64_t n,
                                                int64_t rn, int64_t lo, int64_t hi) {
    std::vector<std::string> list;
    const auto a = parseIPv4(host);
    if (!a) return list;
    const std::string prefix = dotted(*a) + ":";
    std::vector<bool> marked(65536, false);
    auto add = [&](int64_t port) {
        if (port < 1 || port > 65535 || marked[size_t(port)] || list.size() >= kMaxSpray) return;
        marked[size_t(port)] = true;
        list.push_back(prefix + std::to_string(port));
    };

    // Sequence: ports that fall out of 1024..65535 wrap around inside it.
    step = std::clamp<int64_t>(step, -64, 64);
    n = std::min<int64_t>(n, 2048);
    from = std::min<int64_t>(from, 65535);
    if (from > 0 && n > 0 && step != 0) {
        constexpr int64_t span = 65536 - 1024;
        for (int64_t i = 0; i < n; ++i) {
            const int64_t v = from + step * i;
            add(((v - 1024) % span + span) % span + 1024);
        }
    }

    // Random ports.
    rn = std::clamp<int64_t>(rn, 0, 4096);
    if (lo < 1) {
        lo = 1;
        hi = std::clamp<int64_t>(hi, 1, 65535);
    } else if (lo > 65535) {
        lo = hi = 65535;
    } else {
        hi = std::clamp<int64_t>(hi, lo, 65535);
    }
    const int64_t range = hi - lo + 1;
    const size_t target = size_t(std::min<int64_t>(int64_t(list.size()) + std::min(range, rn), int64_t(kMaxSpray)));
    if (list.size() < target) {
        // Port choice needs no secrecy, only spread: a fast generator seeded from the system one.
        uint64_t seed = 0;
        Random::fill(MutableByteView(reinterpret_cast<uint8_t*>(&seed), sizeof seed));
        std::mt19937_64 gen(seed);
        std::uniform_int_distribution<int64_t> pick(lo, hi);
        for (int draws = 0; list.size() < target && draws < 200000; ++draws) add(pick(gen));
    }
    return list;
}

std::optional<uint32_t> RudpPlan::parseIPv4(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    const auto parts = splitDots(text);
    if (parts.size() != 4) return std::nullopt;
    uint32_t value = 0;
    for (auto part : parts) {
        if (!isShortDigitGroup(part)) return std::nullopt;
        uint32_t byte = 0;
        for (char c : part) byte = byte * 10 + uint32_t(c - '0');
        if (byte > 255) return std::nullopt;
        value = (value << 8) | byte;
    }
    return value;
}

bool RudpPlan::isDottedIPv4(std::string_view text) {
    const auto parts = splitDots(text);
    return parts.size() == 4 && std::all_of(parts.begin(), parts.end(), isShortDigitGroup);
}

}  // namespace qxvell
