// The kernel's route and neighbour tables and an interface's sysfs type, read as outside text.
#include <arpa/inet.h>

#include <string>

#include "QXVell/system/NetWake.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto gateway = NetWake::gatewayFromRouteTable(text)) {
        in_addr address{};
        if (::inet_pton(AF_INET, gateway->c_str(), &address) != 1 || address.s_addr == 0) __builtin_trap();
    }
    for (const char* ip : {"192.168.1.1", "10.0.0.1", "192.0.2.1"}) {
        if (auto mac = NetWake::macFromArpTable(text, ip)) {
            if (mac->size() != 17 || NetWake::normalMac(*mac) != mac) __builtin_trap();
        }
    }
    if (auto mac = NetWake::normalMac(text)) {
        if (mac->size() != 17 || NetWake::normalMac(*mac) != mac) __builtin_trap();
    }
    const uint8_t bits = size > 0 ? data[0] : 0;
    const auto kind = NetWake::interfaceKind(text, bits & 1, bits & 2, bits & 4);
    if (kind != NetWake::kEthernet && kind != NetWake::kWifi && kind != NetWake::kVirtual) __builtin_trap();
    return 0;
}
