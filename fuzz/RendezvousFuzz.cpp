// What the rendezvous service and the far end of a session send this device: sealed records of
// the control connection, the answer to the hello, UDP answers on the endpoint, and the fields
// of "incoming" / "connect_ok" that give the far end's addresses and relay grant. Each record's
// first byte says what the rest is:
//   0  the body of a sealed record as it came off the wire (counter, ciphertext, tag)
//   1  a payload the service seals properly under the next counter: it must open to itself
//   2  a record the reader gets as the answer to its hello (length field, type, JSON)
//   3  a datagram on the endpoint
//   4  a message whose far-end fields are read
#include <cstdlib>

#include "FuzzInput.h"
#include "QXVellCore/connect/RendezvousWire.h"
#include "QXVellCore/foundation/Cipher.h"

using namespace qxvell;
namespace Wire = RendezvousWire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::shared_ptr<Cipher> cipher = Cipher::create(Bytes(32, 0x5A));
    fuzz::Records records(data, size);
    uint64_t last = 0;
    uint64_t serviceCounter = 0;
    while (auto record = records.next()) {
        if (record->empty()) continue;
        const uint8_t kind = (*record)[0] % 5;
        const ByteView rest = record->subspan(1);
        switch (kind) {
            case 0: {
                const uint64_t before = last;
                if (auto plain = Wire::openSealed(*cipher, false, rest, last)) {
                    if (last <= before) abort();
                    (void)JSON::parseObject(*plain);
                } else if (last != before) {
                    abort();
                }
                break;
            }
            case 1: {
                const JSON::Value message = JSON::Value::object({{"t", std::string(rest.begin(), rest.end())}});
                serviceCounter = std::max(serviceCounter, last) + 1;
                const auto sealed = Wire::sealRecord(*cipher, false, serviceCounter, message);
                if (!sealed) abort();
                const auto plain = Wire::openSealed(*cipher, false, ByteView(*sealed).subspan(5), last);
                if (!plain || *plain != JSON::encode(message) || last != serviceCounter) abort();
                break;
            }
            case 2: {
                if (rest.size() < 4) break;
                const uint32_t length = *Wire::recordLength(rest.first(4));
                const ByteView body = rest.subspan(4);
                if (length < Wire::kHelloAnswerMin || length > Wire::kHelloAnswerMax || body.size() < length) break;
                if (auto answer = JSON::parseObject(body.subspan(1, length - 1))) {
                    (void)Wire::connectionKey(std::string(64, 'a'), std::string(32, 'b'), JSON::string(*answer, "sn", ""));
                }
                break;
            }
            case 3: {
                const Wire::Answer answer = Wire::readAnswer(rest);
                if (answer.kind != Wire::Answer::Kind::none && answer.kind != Wire::Answer::Kind::natReply &&
                    answer.address.empty())
                    abort();
                break;
            }
            case 4: {
                const auto message = JSON::parseObject(rest);
                if (!message) break;
                for (bool v6 : {false, true}) {
                    if (Wire::peerAddresses(*message, v6).size() > 16) abort();
                }
                if (Wire::hasRelayGrant(*message)) (void)Wire::relayHosts(*JSON::dict(*message, "relay"), true);
                break;
            }
        }
    }
    return 0;
}
