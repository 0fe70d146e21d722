// The account service's answers: a report-in answer taken in, and what the account then gives
// the rest of the program; the e-mail routes' answer shaping.
#include <cstdlib>

#include "HostForFuzz.h"
#include "QXVellCore/connect/Account.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Account& account = *fuzz::host().account();
    {
        std::lock_guard<std::mutex> guard(account.lock);
        account.token = "fuzz-token";
    }
    const Bytes body(data, data + size);
    const int status = size > 0 && data[0] == 'x' ? 503 : 200;
    (void)account.applyHello(HttpReply{status, body});
    const JSON::Value list = account.deviceList();
    for (const auto& device : list.elements()) {
        const std::string id = JSON::string(device, "id", "");
        (void)account.deviceField(id, "pair_key");
        (void)account.deviceWake(id);
    }
    (void)account.status();
    (void)account.ticketFresh();
    {
        std::lock_guard<std::mutex> guard(account.lock);
        const int64_t ttl = account.ticketTtlMs;
        if (ttl < 0 || ttl > Account::kMaxTicketSeconds * 1000) std::abort();
    }
    (void)Account::normalizeEmailReply(200, body);
    (void)Account::normalizeEmailReply(500, body);
    fuzz::host().journal().clear();
    return 0;
}
