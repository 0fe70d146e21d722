// Packets from a peer on an open reliable-UDP connection. Each record is either a raw datagram
// (it must fail the tag check and change nothing) or the type, flags and body of a packet that
// the peer builds and tags with the real key, so every body parser behind the tag is reached.
#include "FuzzInput.h"
#include "QXVellCore/transport/RudpWire.h"
#include "transport/RudpTestWire.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    test::ConnPair pair;
    if (!pair.open()) return 0;
    fuzz::Records records(data, size);
    const uint8_t token[RudpWire::kPunchTokenBytes] = {};
    while (auto record = records.next()) {
        if (record->empty()) continue;
        const uint8_t control = (*record)[0];
        ByteView rest = record->subspan(1);
        if (control & 0x80) {
            pair.b->handlePacket(pair.addrA, nullptr, rest);
            (void)RudpWire::checkPunchReply(rest, test::ConnPair::kConv, ByteView(token, sizeof token), control & 0x0f);
            (void)RudpWire::hasRelayPrefix(rest);
        } else {
            const int type = control & 0x0f;
            const uint8_t flags = uint8_t((control & 0x70));
            const Bytes packet = test::ConnPair::craft(*pair.a, type, Bytes(rest.begin(), rest.end()), flags);
            pair.b->handlePacket(pair.addrA, nullptr, packet);
        }
        pair.b->flushAfterInput();
        pair.clock.advance(1000 + (control & 0x0f) * 5000);
        if (pair.clock.now() >= pair.b->nextAt) pair.b->tick();
        pair.settle(4);
        // Whatever arrived, the stream must still read without crashing.
        (void)pair.b->readSome(65536, 0);
    }
    return 0;
}
