#include "QXVellCore/tools/Transfers.h"

#include "QXVellCore/host/VellHost.h"

namespace qxvell {

Transfers::Transfers(VellHost& host) : host_(host) { host_.journal().add("Transfers.init"); }

JSON::Value Transfers::list() {
    return JSON::Value::object({{"success", true}, {"transfers", JSON::Value::array()}});
}

JSON::Value Transfers::send(const std::vector<std::string>&, const std::vector<std::string>&, const std::string&) {
    return unsupportedAnswer();
}

void Transfers::cancel(int64_t) {}
void Transfers::clear() {}

}  // namespace qxvell
