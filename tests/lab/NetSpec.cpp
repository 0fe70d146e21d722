#include "tests/lab/NetSpec.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <vector>

namespace qxvell::lab {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

struct Unit {
    std::string_view suffix;
    double scale;
};

// A non-negative decimal number followed by one of `units` (the first unit that matches the
// whole tail). An empty suffix in the table makes a bare number acceptable.
std::optional<double> quantity(std::string_view text, std::initializer_list<Unit> units) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end == text.data() || !std::isfinite(value) || value < 0) return std::nullopt;
    std::string_view tail(end, static_cast<size_t>(text.data() + text.size() - end));
    for (const auto& u : units) {
        if (tail == u.suffix) return value * u.scale;
    }
    return std::nullopt;
}

// Values of one direction before the queue's bandwidth-delay products can be resolved.
struct Pending {
    Impairment imp;
    std::optional<double> queueBdp;
    bool queueGiven = false;
};

bool fail(std::string* error, std::string why) {
    if (error) *error = std::move(why);
    return false;
}

bool apply(Pending& p, const std::string& key, const std::string& value, std::string* error) {
    if (key == "delay" || key == "jitter") {
        auto us = quantity(value, {{"us", 1}, {"ms", 1e3}, {"s", 1e6}});
        if (!us) return fail(error, key + " wants a time such as 25ms: " + value);
        (key == "delay" ? p.imp.delayUs : p.imp.jitterUs) = std::llround(*us);
        return true;
    }
    if (key == "loss") {
        auto pct = quantity(value, {{"%", 1}});
        if (!pct || *pct > 100) return fail(error, "loss wants a percentage such as 1%: " + value);
        p.imp.loss = *pct / 100;
        return true;
    }
    if (key == "rate") {
        auto bps = quantity(value, {{"bit", 1}, {"kbit", 1e3}, {"mbit", 1e6}, {"gbit", 1e9}});
        if (!bps || std::llround(*bps) <= 0) return fail(error, "rate wants a rate such as 50mbit: " + value);
        p.imp.rateBps = std::llround(*bps);
        return true;
    }
    if (key == "queue") {
        p.queueGiven = true;
        p.imp.queuePackets = p.imp.queueBytes = 0;
        p.queueBdp.reset();
        if (auto bdp = quantity(value, {{"bdp", 1}})) {
            p.queueBdp = *bdp;
            return true;
        }
        if (auto bytes = quantity(value, {{"b", 1}, {"kb", 1e3}, {"mb", 1e6}})) {
            p.imp.queueBytes = std::llround(*bytes);
            return true;
        }
        auto packets = quantity(value, {{"", 1}, {"pkt", 1}});
        if (!packets || *packets != std::floor(*packets) || *packets < 1) {
            return fail(error, "queue wants packets (100), bytes (64kb) or 1bdp: " + value);
        }
        p.imp.queuePackets = static_cast<int64_t>(*packets);
        return true;
    }
    if (key == "reorder") {
        if (!value.empty()) return fail(error, "reorder is a flag without a value");
        p.imp.reorder = true;
        return true;
    }
    return fail(error, "unknown key: " + key);
}

// Rated links get a queue; a queue without a rate never fills and is refused.
bool finish(Pending& p, int64_t roundTripUs, const char* dir, std::string* error) {
    if (p.imp.rateBps == 0) {
        if (p.queueGiven) return fail(error, std::string(dir) + ": queue needs a rate");
        return true;
    }
    if (p.queueBdp) {
        double bytes = static_cast<double>(p.imp.rateBps) / 8.0 * static_cast<double>(roundTripUs) / 1e6;
        p.imp.queueBytes = std::llround(*p.queueBdp * bytes);
    } else if (!p.queueGiven) {
        p.imp.queuePackets = defaultQueuePackets;
    }
    return true;
}

}  // namespace

std::optional<NetSpec> parseNetSpec(std::string_view text, std::string* error) {
    // Unprefixed items first, then each direction's own, so the order of items does not matter.
    std::vector<std::pair<std::string, std::string>> both;
    std::array<std::vector<std::pair<std::string, std::string>>, 2> own;
    std::map<std::string, bool> seen;
    NetSpec spec;

    size_t pos = 0;
    while (!trim(text).empty()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string_view::npos) comma = text.size();
        std::string item = lower(trim(text.substr(pos, comma - pos)));
        pos = comma + 1;
        if (item.empty()) {
            if (error) *error = "empty item";
            return std::nullopt;
        }
        std::string key = item, value;
        if (auto eq = item.find('='); eq != std::string::npos) {
            key = std::string(trim(std::string_view(item).substr(0, eq)));
            value = std::string(trim(std::string_view(item).substr(eq + 1)));
            if (value.empty()) {
                if (error) *error = "no value for " + key;
                return std::nullopt;
            }
        } else if (key.size() < 7 || key.substr(key.size() - 7) != "reorder") {
            if (error) *error = "item without a value: " + item;
            return std::nullopt;
        }
        if (seen[key]) {
            if (error) *error = "given twice: " + key;
            return std::nullopt;
        }
        seen[key] = true;

        if (key == "seed") {
            uint64_t seed = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seed);
            if (ec != std::errc{} || end != value.data() + value.size()) {
                if (error) *error = "seed wants an integer: " + value;
                return std::nullopt;
            }
            spec.seed = seed;
        } else if (key.rfind("a2b.", 0) == 0) {
            own[0].emplace_back(key.substr(4), value);
        } else if (key.rfind("b2a.", 0) == 0) {
            own[1].emplace_back(key.substr(4), value);
        } else {
            both.emplace_back(key, value);
        }
        if (comma == text.size()) break;
    }

    std::array<Pending, 2> dirs;
    for (size_t d = 0; d < 2; ++d) {
        for (const auto& [k, v] : both) {
            if (!apply(dirs[d], k, v, error)) return std::nullopt;
        }
        for (const auto& [k, v] : own[d]) {
            if (k == "seed") {
                if (error) *error = "seed applies to both directions";
                return std::nullopt;
            }
            if (!apply(dirs[d], k, v, error)) return std::nullopt;
        }
    }
    int64_t roundTripUs = dirs[0].imp.delayUs + dirs[1].imp.delayUs;
    if (!finish(dirs[0], roundTripUs, "a2b", error) || !finish(dirs[1], roundTripUs, "b2a", error)) {
        return std::nullopt;
    }
    spec.a2b = dirs[0].imp;
    spec.b2a = dirs[1].imp;
    return spec;
}

}  // namespace qxvell::lab
