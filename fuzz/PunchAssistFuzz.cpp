// Datagrams that reach the punch-assist probes: a sequence of them, each on one of the four
// probes from one of a few senders, against one issued token (the input's own token bytes are
// swapped for it when they begin with "TOKEN", so the exchange past the token check is reached).
#include <cstring>

#include "QXVellServices/PunchAssist.h"

using namespace qxvell;
using namespace qxvell::services;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PunchAssist::Table table;
    uint8_t token[PunchAssist::kTokenBytes];
    std::memset(token, 0x5A, sizeof token);
    table.issue(ByteView(token, sizeof token), 0);
    int64_t now = 0;
    // Each message: probe (1 byte), sender (1 byte), time step (1 byte), then 160 bytes.
    while (size >= 3 + PunchAssist::kMessageBytes) {
        const int probe = data[0] % 5;
        const PunchAssist::Endpoint from{0x0A000000u + (data[1] & 3), uint16_t(1000 + (data[1] >> 2))};
        now += data[2] * 10;
        uint8_t message[PunchAssist::kMessageBytes];
        std::memcpy(message, data + 3, sizeof message);
        if (std::memcmp(message + 9, "TOKEN", 5) == 0) std::memcpy(message + 9, token, sizeof token);
        for (const auto& reply : table.handle(probe, from, ByteView(message, sizeof message), now)) {
            // Only ever to a sender the probes have heard from.
            const bool known = (reply.to.ip & ~3u) == 0x0A000000u && reply.to.port >= 1000 && reply.to.port < 1064;
            if (reply.probe < 0 || reply.probe > 3 || reply.bytes[0] != 0xE6 || !known) __builtin_trap();
        }
        data += 3 + PunchAssist::kMessageBytes;
        size -= 3 + PunchAssist::kMessageBytes;
    }
    return 0;
}
