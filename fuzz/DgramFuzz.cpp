// Datagram media from a peer, the way the viewer's receiver takes it: sealed with the link's
// datagram key and opened again, then read by the media parsers and the video reassembler, with
// time moving on between datagrams. Each record's first byte says what the rest is:
//   0x00..0x3F  a payload the peer seals with the real key; it must open to exactly itself
//   0x40..0x7F  the same, sealed and then spoiled in one byte: it must not open
//   0x80..0xBF  raw bytes on datagram channel (control & 3)
//   0xC0..0xFF  a message that came over the link instead (kind, body)
// The low five bits move the clock on; 0x20 asks the reassembler to defer what it would send.
#include <cstdlib>

#include "BufferStream.h"
#include "FuzzInput.h"
#include "QXVellCore/link/Dgram.h"
#include "QXVellCore/link/DgramReasm.h"
#include "QXVellCore/link/DgramRx.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/VFrag.h"

using namespace qxvell;

namespace {
struct Links {
    std::shared_ptr<Link> sender, receiver;
    Links() {
        const Bytes keyAB(32, 0x11), keyBA(32, 0x22);
        sender = Link::init(std::make_shared<fuzz::BufferStream>(), "fuzz", keyAB, keyBA);
        receiver = Link::init(std::make_shared<fuzz::BufferStream>(), "fuzz", keyBA, keyAB);
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Links links;
    const DgramRx::Opener open = [](ByteView d) { return links.receiver->openDatagram(d); };
    DgramRx rx;
    fuzz::Records records(data, size);
    int64_t now = 1000;
    while (auto record = records.next()) {
        if (record->empty()) continue;
        const uint8_t control = (*record)[0];
        const ByteView rest = record->subspan(1);
        const bool defer = control & 0x20;
        now += control & 0x1f;
        (void)VFrag::parse(rest);
        (void)Dgram::parseCursor(rest);
        if (!rest.empty()) (void)Dgram::fromMessage(rest[0], rest.subspan(1));
        if (control < 0x80) {
            auto sealed = links.sender->sealDatagram(rest);
            if (!sealed) std::abort();
            if (control >= 0x40) {
                const size_t at = (rest.empty() ? 0 : rest[0]) % sealed->size();
                (*sealed)[at] ^= uint8_t(1 + (rest.size() > 1 ? rest[1] % 255 : 0));
                if (open(*sealed)) std::abort();
            } else {
                // An empty payload is below the smallest datagram that opens.
                auto opened = open(*sealed);
                if (rest.empty() ? opened.has_value() : (!opened || *opened != Bytes(rest.begin(), rest.end())))
                    std::abort();
            }
            (void)rx.receive(Dgram::mediaChannel, *sealed, now, defer, open);
        } else if (control < 0xC0) {
            (void)rx.receive(control & 3, rest, now, defer, open);
        } else if (!rest.empty()) {
            (void)rx.noteLinkMessage(rest[0], rest.subspan(1), now);
        }
        (void)rx.tick(now);
        // Whatever the peer sends, the reassembler keeps to its window and its byte budget.
        if (rx.video.pending() > size_t(DgramReasm::window + 1) || rx.video.heldBytes() > DgramReasm::maxHeldBytes)
            std::abort();
    }
    (void)rx.tick(now + 10'000);
    (void)rx.statsDictionary();
    return 0;
}
