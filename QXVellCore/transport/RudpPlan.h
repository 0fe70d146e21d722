#pragma once
// How to reach the peer: its candidate addresses and, optionally, instructions for hard NATs
// (a punch token with its probe servers, a fan-out of extra sockets, a spray over many ports).
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

struct RudpPlan {
    std::optional<Bytes> punchToken;      // 40 bytes
    std::vector<std::string> probes;      // four host:port texts
    std::vector<std::string> candidates;  // host:port or [v6]:port
    int fan = 0;                          // extra punching sockets, 0..512
    std::vector<std::string> fanTo;       // at most 4
    std::vector<std::string> spray;       // at most 4096
    int sprayMs = 2000;
    int passes = 1;
};

}  // namespace qxvell
