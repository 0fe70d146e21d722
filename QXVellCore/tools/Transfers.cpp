#include "QXVellCore/tools/Transfers.h"

#include "QXVellCore/host/VellHost.h"

namespace qxvell {

Transfers::Transfers(VellHost& host) : host_(host) { host_.journal().add("Transfers.init"); }

JSON::Value Transfers::list() {
    host_.journal().add(journalEntry("Transfers.list"));
    // The bare list: the route wraps it.
    return JSON::Value::array();
}

JSON::Value Transfers::send(const std::vector<std::string>& a0, const std::vector<std::string>& a1, const std::string& a2) {
    host_.journal().add(journalEntry("Transfers.send", a0, a1, a2));
    return unsupportedAnswer();
}

void Transfers::cancel(int64_t a0) { host_.journal().add(journalEntry("Transfers.cancel", a0));}
void Transfers::clear() { host_.journal().add(journalEntry("Transfers.clear"));}

}  // namespace qxvell
