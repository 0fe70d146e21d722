// Datagrams from a peer to a reliable-UDP connection, starting either open or still in its
// handshake (first input byte: 0x01 opens it, 0x02 lets the peer's timer run too, which opens it
// soon). Then each record is one of:
//   control >= 0xC0  raw bytes as anyone on the network could send them. With 0x20 they
//                    first go through the NAT relay unwrapping (0x10: sent by the relay itself).
//   0x80..0xBF       a hello the harness builds from the record's fields and tags with the real
//                    key (or a spoiled one), so the hello checks and the handshake are reached.
//   control < 0x80   the type (low nibble), flags (0x70) and body of a packet the peer builds
//                    and tags with the real key, so every body parser behind the tag is reached.
#include <cstdlib>

#include "FuzzInput.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/transport/RudpMac.h"
#include "QXVellCore/transport/RudpConnProbe.h"
#include "QXVellCore/transport/RudpRelay.h"
#include "QXVellCore/transport/RudpWire.h"
#include "transport/RudpTestWire.h"

using namespace qxvell;

namespace {

const RudpAddr kRelay = RudpAddr::ipv4(0x0A000009, 3478);
const RudpAddr kStranger = RudpAddr::ipv4(0x0A000003, 3333);

// Fields, in record order after the control byte (missing bytes read as zero):
//   0      options: 0x01 echo, 0x02 datagrams, 0x04 wrong version, 0x08 spoiled tag,
//          0x10 one byte too many (0x30: one too few), 0xC0 sender: peer, self, zero, field
//   1..4   sender's time       5..8  age of the echoed time     9..10  hold time
//   11..18 a nonce for the sender or the echoed peer nonce
Bytes buildHello(const test::ConnPair& pair, uint8_t control, ByteView fields) {
    uint8_t f[19] = {};
    std::copy_n(fields.begin(), std::min(fields.size(), sizeof f), f);
    const ByteView fv(f, sizeof f);
    const uint64_t fieldNonce = Data::readU64BE(fv, 11);
    const uint8_t options = f[0];
    const uint64_t senders[4] = {rudpState(pair.a).myNonce, rudpState(pair.b).myNonce, 0, fieldNonce};

    Bytes h(RudpWire::kHelloBytes);
    h[0] = RudpWire::kMagic;
    Data::writeU64BE(h, test::ConnPair::kConv, 1);
    h[9] = uint8_t(RudpWire::kHello | ((options & 1) ? RudpWire::kFlagEcho : 0) |
                   ((options & 2) ? RudpWire::kHelloFlagDatagrams : 0));
    h[10] = (options & 4) ? uint8_t(2 + (f[1] & 0x7f)) : 1;
    Data::writeU64BE(h, senders[options >> 6], 11);
    Data::writeU64BE(h, (control & 0x20) ? rudpState(pair.b).myNonce : fieldNonce, 19);
    Data::writeU32BE(h, Data::readU32BE(fv, 1), 27);
    Data::writeU32BE(h, uint32_t(pair.clock.now()) - Data::readU32BE(fv, 5), 31);
    h[35] = f[9];
    h[36] = f[10];
    RudpMac(Bytes(32, 7)).writeTag(h, 37);
    if (options & 8) h[37 + f[2] % 8] ^= uint8_t(1 + f[3] % 255);
    if ((options & 0x30) == 0x10) h.push_back(0);
    if ((options & 0x30) == 0x30) h.pop_back();
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    test::ConnPair pair;
    if ((data[0] & 1) && !pair.open()) std::abort();
    fuzz::Records records(data + 1, size - 1);
    const uint8_t token[RudpWire::kPunchTokenBytes] = {};
    while (auto record = records.next()) {
        if (record->empty()) continue;
        const uint8_t control = (*record)[0];
        ByteView rest = record->subspan(1);
        if (control >= 0xC0) {
            (void)RudpWire::checkPunchReply(rest, test::ConnPair::kConv, ByteView(token, sizeof token), control & 0x0f);
            if (control & 0x20) {
                auto inner = RudpRelay::unwrap(rest, (control & 0x10) ? kRelay : kStranger, kRelay);
                if (inner && !(control & 0x10)) std::abort();
                if (inner && !inner->bytes.empty()) pair.b->handlePacket(inner->from, nullptr, inner->bytes);
            } else {
                pair.b->handlePacket(pair.addrA, nullptr, rest);
            }
        } else if (control >= 0x80) {
            pair.b->handlePacket((control & 0x10) ? kStranger : pair.addrA, nullptr, buildHello(pair, control, rest));
        } else if (rudpState(pair.a).keyed) {
            const int type = control & 0x0f;
            const uint8_t flags = uint8_t(control & 0x70);
            const Bytes packet = test::ConnPair::craft(*pair.a, type, Bytes(rest.begin(), rest.end()), flags);
            pair.b->handlePacket(pair.addrA, nullptr, packet);
        }
        pair.b->flushAfterInput();
        pair.clock.advance(1000 + (control & 0x0f) * 5000);
        if ((data[0] & 2) && pair.clock.now() >= rudpState(pair.a).nextAt) pair.a->tick();
        if (pair.clock.now() >= rudpState(pair.b).nextAt) pair.b->tick();
        pair.settle(4);
        // Whatever arrived, the stream and the datagram queue must still read without crashing.
        (void)pair.b->readSome(65536, 0);
        (void)pair.b->receiveDatagram(0);
    }
    return 0;
}
