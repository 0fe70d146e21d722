// Datagram media payloads from a peer: every reader of a payload, and the video reassembler fed
// one payload per record with time moving on between them.
#include "FuzzInput.h"
#include "QXVellCore/link/Dgram.h"
#include "QXVellCore/link/DgramReasm.h"
#include "QXVellCore/link/VFrag.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DgramReasm reasm;
    fuzz::Records records(data, size);
    int64_t now = 1000;
    while (auto record = records.next()) {
        (void)VFrag::parse(*record);
        (void)Dgram::parseCursor(*record);
        if (!record->empty()) (void)Dgram::fromMessage((*record)[0], record->subspan(1));
        now += record->empty() ? 1 : (*record)[0] % 32;
        (void)reasm.add(*record, now, record->size() % 2 == 0);
        (void)reasm.tick(now);
        if (record->size() > 5) (void)reasm.noteStreamFrame(uint32_t(record->size()), (*record)[1] & 1, now);
    }
    (void)reasm.tick(now + 10'000);
    (void)reasm.statsDictionary();
    return 0;
}
