#pragma once
// How to reach the peer: its candidate addresses and, optionally, instructions for hard NATs
// (a punch token with its probe servers, a fan-out of extra sockets, a spray over many ports).
//
// The rendezvous service sends those instructions in the "punch" member of its message; `parse`
// turns that member into a plan and never fails: whatever cannot be read is left out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

namespace JSON {
class Value;
}

struct RudpPlan {
    std::optional<Bytes> punchToken;      // 40 bytes
    std::vector<std::string> probes;      // four host:port texts
    std::vector<std::string> candidates;  // host:port or [v6]:port
    int fan = 0;                          // extra punching sockets, 0..512
    std::vector<std::string> fanTo;       // at most 4
    std::vector<std::string> spray;       // at most 4096
    int sprayMs = 2000;
    int passes = 1;

    static constexpr size_t kTokenBytes = 40;
    static constexpr int kMaxFan = 512;
    static constexpr size_t kMaxFanTo = 4;
    static constexpr size_t kMaxSpray = 4096;

    // `punch` is the message's "punch" member as JSON::dict gives it.
    static RudpPlan parse(std::vector<std::string> candidates, const std::optional<JSON::Value>& punch);
    static bool hasWork(const RudpPlan& plan);
    // Targets a.b.c.d:port on host `host`: a port sequence first, then random ports in lo..hi,
    // no port twice, at most 4096.
    static std::vector<std::string> sprayTargets(std::string_view host, int64_t from, int64_t step, int64_t n,
                                                 int64_t randomCount, int64_t lo, int64_t hi);
    // Strict dotted quad (blanks around it allowed), big-endian.
    static std::optional<uint32_t> parseIPv4(std::string_view text);
    // Loose: four groups of 1 to 3 digits, values not checked.
    static bool isDottedIPv4(std::string_view text);
};

}  // namespace qxvell
