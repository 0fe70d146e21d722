// The pairing handshake as a peer may send it: frames off a stream, the controller's offer as the
// host reads it, the host's answer as the controller reads it, refusals, and wrapped credentials.
#include <string>

#include "BufferStream.h"
#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/foundation/Data.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::BufferStream stream(Bytes(data, data + size));
    for (int i = 0; i < 4; ++i) {
        const auto payload = LanDirect::readFrame(stream);
        if (!payload) break;
        if (payload->size() < 2 || payload->size() > 4096) __builtin_trap();
        if (auto offer = LanDirect::parseOffer(*payload)) {
            if (!LanDirect::isLowerHex(offer->sid, 16) || !LanDirect::isLowerHex(offer->cid, 32) || offer->name.empty() ||
                offer->pub.size() != 65 || (offer->offersCred && !LanDirect::isLowerHex(offer->kid, 16))) {
                __builtin_trap();
            }
        }
        const JSON::Value doc = JSON::parse(*payload).value_or(JSON::Value::object());
        for (bool offeredCred : {false, true}) {
            if (auto answer = LanDirect::parseAnswer(doc, offeredCred, "")) {
                if (!offeredCred && (answer->iter < 100000 || answer->iter > 2000000)) __builtin_trap();
            }
        }
        (void)LanDirect::refusalText(doc);
        (void)LanDirect::unwrapCredential(Bytes(32, 7), JSON::string(doc, "kid", ""), JSON::string(doc, "cred", ""));
    }
    return 0;
}
