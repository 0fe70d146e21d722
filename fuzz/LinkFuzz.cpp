// Frames from a peer on a session link. Records with the top bit of their first byte set are raw
// bytes on the stream (length prefixes, forged frames); the others are (kind, body) messages the
// peer seals with the real key, so what lies behind the seal (the stream switch of kind 29, the
// size rules) is reached too. Also every record as a sealed datagram.
#include "BufferStream.h"
#include "FuzzInput.h"
#include "QXVellCore/link/Link.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes keyAB(32, 0x11), keyBA(32, 0x22);
    auto toReceiver = std::make_shared<fuzz::BufferStream>();
    auto senderOut = std::make_shared<fuzz::BufferStream>();
    auto sender = Link::init(senderOut, "fuzz", keyAB, keyBA);
    fuzz::Records records(data, size);
    Bytes datagrams;
    while (auto record = records.next()) {
        if (record->empty()) continue;
        if ((*record)[0] & 0x80) {
            toReceiver->append(record->subspan(1));
        } else {
            const uint8_t kind = record->size() > 1 ? (*record)[1] : 0;
            const ByteView body = record->size() > 2 ? record->subspan(2) : ByteView();
            sender->send(kind, {}, body);
            toReceiver->append(senderOut->takeWritten());
        }
        datagrams.assign(record->begin(), record->end());
    }
    auto receiver = Link::init(toReceiver, "fuzz", keyBA, keyAB);
    // A pending stream, so a well-formed switch request can be followed.
    receiver->setNextStream(std::make_shared<fuzz::BufferStream>());
    for (int i = 0; i < 10000 && receiver->isAlive(); ++i) {
        if (!receiver->receive()) break;
    }
    (void)receiver->openDatagram(datagrams);
    return 0;
}
