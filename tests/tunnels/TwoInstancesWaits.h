#pragma once
// What the tests of tunnels between two instances share: waits on conditions with a generous
// guard against a hang, the program log, the channel count of a host and incompressible bytes.
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/tunnels/Tunnels.h"
#include "support/WaitFor.h"

namespace qxvell::test {

inline std::string readLog() {
    std::ifstream in(Log::path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool logHas(const std::string& line, int64_t ms = 30000) {
    return waitFor([&] { return readLog().find(line) != std::string::npos; }, ms);
}

inline size_t countIn(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

inline size_t listed(VellHost& host) {
    auto& tunnels = *host.tunnels();
    std::lock_guard<std::mutex> guard(tunnels.lock);
    return tunnels.chans.size();
}

// Reproducible bytes that no compression or pattern in the path could flatter.
inline Bytes noise(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out(size);
    for (auto& byte : out) byte = uint8_t(random());
    return out;
}

}  // namespace qxvell::test
