// Rendezvous records as they arrive on a control or relay-attach connection: any run of bytes cut
// into records, every sealed one opened under a fixed key, and any bytes as the plaintext of an
// authentic record. What opens must carry a counter above the last one and round-trip.
#include <cstdlib>

#include "QXVellCore/connect/RendezvousRecord.h"
#include "QXVellCore/foundation/Cipher.h"
#include "QXVellCore/foundation/JSON.h"

using namespace qxvell;
namespace Rec = RendezvousRecord;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto cipher = Cipher::create(Bytes(32, 0x33));
    ByteView rest(data, size);
    uint64_t last = 0;
    Rec::Record record;
    while (Rec::parse(rest, Rec::kRecordMax, record) == Rec::Parse::ready) {
        if (record.consumed == 0 || record.consumed > rest.size()) std::abort();
        if (record.type == Rec::kSealed) {
            if (auto opened = Rec::open(*cipher, Rec::kServiceTag, record.body, last)) {
                if (opened->counter <= last) std::abort();
                last = opened->counter;
                JSON::parseObject(opened->plaintext);
            }
        } else {
            JSON::parseObject(record.body);
        }
        rest = rest.subspan(record.consumed);
    }
    if (rest.size() >= Rec::kHeaderSize) Rec::length(rest.first(Rec::kHeaderSize), 2, Rec::kHelloMax);

    // An authentic record of whatever the bytes parse to opens once, and never again.
    if (const auto message = JSON::parse(ByteView(data, size))) {
        const auto sealed = Rec::seal(*cipher, Rec::kClientTag, 7, *message);
        if (!sealed) return 0;
        Rec::Record back;
        if (Rec::parse(*sealed, Rec::kRecordMax, back) != Rec::Parse::ready || back.type != Rec::kSealed) std::abort();
        const auto opened = Rec::open(*cipher, Rec::kClientTag, back.body, 6);
        if (!opened || opened->counter != 7 || opened->plaintext != JSON::encode(*message)) std::abort();
        if (Rec::open(*cipher, Rec::kClientTag, back.body, 7)) std::abort();
        if (Rec::open(*cipher, Rec::kServiceTag, back.body, 0)) std::abort();
    }
    return 0;
}
