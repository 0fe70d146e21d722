// Prints this machine's wake report and the probes behind it as one JSON document, for tests that
// run it inside a network namespace of their own.
#include <cstdio>

#include "QXVell/system/NetWake.h"

using namespace qxvell;

int main() {
    JSON::Value types = JSON::Value::object();
    for (const auto& [name, kind] : NetWake::interfaceTypes()) types.set(name, kind);
    const auto gateway = NetWake::defaultGateway();
    const auto mac = gateway ? NetWake::gatewayMac(*gateway) : std::nullopt;
    const JSON::Value out = JSON::Value::object({{"report", NetWake::report()},
                                                 {"types", types},
                                                 {"gateway", gateway.value_or("")},
                                                 {"mac", mac.value_or("")}});
    std::printf("%s\n", JSON::text(out).c_str());
    return 0;
}
