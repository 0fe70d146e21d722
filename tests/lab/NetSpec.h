#pragma once
// What the lab's wire does to the packets of each direction, and the text form a test writes it in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qxvell::lab {

// One direction of the wire. Packets go through: random loss, then a drop-tail queue in front of
// a link of `rateBps` (IP bytes), then a delay line of `delayUs` +- a uniform jitter. Unless
// `reorder` is set the delay line keeps arrival order, so jitter never reorders packets.
struct Impairment {
    int64_t delayUs = 0;
    int64_t jitterUs = 0;
    double loss = 0;           // probability, 0..1
    int64_t rateBps = 0;       // bits per second of IP packets; 0 is unlimited
    int64_t queuePackets = 0;  // drop-tail limit when rateBps > 0: packets ...
    int64_t queueBytes = 0;    // ... or bytes (exactly one of the two is set when a rate is)
    bool reorder = false;

    bool operator==(const Impairment&) const = default;
};

struct NetSpec {
    Impairment a2b;  // packets sent by end A
    Impairment b2a;  // packets sent by end B
    uint64_t seed = 1;

    bool operator==(const NetSpec&) const = default;
};

// Queue limit given to a rated link whose spec names none.
inline constexpr int64_t defaultQueuePackets = 1000;

// Parses "delay=25ms,jitter=2ms,loss=1%,rate=50mbit,queue=1bdp". Comma-separated items, each
// `key=value` for both directions or `a2b.key=value` / `b2a.key=value` for one (a prefixed item
// wins over an unprefixed one, whatever their order). Keys and units, case-insensitive:
//   delay, jitter   number + us | ms | s
//   loss            number + %  (0..100)
//   rate            number + bit | kbit | mbit | gbit  (decimal multiples)
//   queue           N | Npkt (packets), number + b | kb | mb (bytes, decimal), number + bdp
//                   (bandwidth-delay products: the direction's rate times the round trip, the
//                   sum of both directions' delays); needs a rate; default 1000 packets
//   reorder         a flag: jitter may reorder packets
//   seed            integer, seeds the loss and jitter generators (both directions, no prefix)
// The empty spec is a perfect wire. Answers none, with a reason in `error`, on anything else.
std::optional<NetSpec> parseNetSpec(std::string_view text, std::string* error = nullptr);

}  // namespace qxvell::lab
