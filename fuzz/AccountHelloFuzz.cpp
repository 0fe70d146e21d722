// The account service's answers: a report-in answer read, the device list the rest of the program
// then gets from it, and the e-mail routes' answer shaping.
#include <cstdlib>

#include "QXVellCore/connect/Account.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes body(data, data + size);
    const JSON::Value answer = Account::decode(HttpReply{200, body});
    const Account::HelloFacts facts = Account::readHello(answer);
    if (facts.ticketTtlMs < 0 || facts.ticketTtlMs > Account::kMaxTicketSeconds * 1000) std::abort();
    if (facts.devices) {
        for (const auto& device : facts.devices->elements()) {
            if (!device.isObject()) std::abort();
        }
        const JSON::Value list = Account::listOf(*facts.devices);
        for (const auto& device : list.elements()) {
            const std::string id = JSON::string(device, "id", "");
            (void)Account::fieldOf(*facts.devices, id, "pair_key");
            if (!Account::wakeOf(*facts.devices, id).isObject()) std::abort();
        }
    }
    (void)Account::normalizeEmailReply(200, body);
    (void)Account::normalizeEmailReply(500, body);
    return 0;
}
