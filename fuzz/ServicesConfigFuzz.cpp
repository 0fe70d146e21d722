// The configuration file of qxvell-services. Whatever a file sets, what it leaves behind is a
// configuration the daemon can start from: ports in range, at least two probe ports, absolute
// paths, an admin socket path that fits, https wherever every address listens.
#include <cstdlib>
#include <string>

#include "QXVellServices/ServicesConfig.h"

using namespace qxvell::services;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ServicesConfig config = ServicesConfig::defaults();
    config.services.account.storePath = "/var/lib/qxvell-services/accounts.json";
    std::string error;
    const bool ok = config.read(std::string_view(reinterpret_cast<const char*>(data), size), error);
    if (ok != error.empty()) std::abort();
    if (!ok) return 0;
    const auto& o = config.services;
    const auto port = [](int p) { return p >= 0 && p <= 65535; };
    if (!port(o.apiPort) || !port(o.rendezvous.port) || !port(o.rendezvous.relayPort) || !port(o.rendezvous.probePort)) std::abort();
    if (o.rendezvous.altPorts.size() < 2) std::abort();
    for (int p : o.rendezvous.altPorts) {
        if (!port(p)) std::abort();
    }
    if (!o.account.storePath.is_absolute() || config.adminSocketPath().string().size() > 107) std::abort();
    if (o.everyAddress && (o.certificateFile.empty() || o.keyFile.empty())) std::abort();
    if (o.rendezvous.net != "" && o.rendezvous.net != "p2p" && o.rendezvous.net != "relay") std::abort();
    if (o.rendezvous.host.find_first_of(" :;/\n") != std::string::npos) std::abort();
    return 0;
}
