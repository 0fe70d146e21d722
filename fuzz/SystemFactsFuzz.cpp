// The system's own files the report reads (os-release, cpuinfo, meminfo, memory pressure), a
// process's argument blob and the proxy variables, read as outside text.
#include <string>
#include <vector>

#include "QXVellCore/diag/SystemFacts.h"

using namespace qxvell;

namespace {

bool printable(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    for (const char* field : {"NAME", "VERSION_ID", "PRETTY_NAME"}) (void)SystemFacts::osReleaseField(text, field);
    const auto cpu = SystemFacts::cpuInfo(text);
    if (cpu.cores < 0 || cpu.threads < 0 || !printable(cpu.name)) __builtin_trap();
    for (const char* field : {"MemTotal", "MemAvailable", "SwapTotal", "SwapFree"}) {
        if (SystemFacts::meminfoMb(text, field).value_or(0) < 0) __builtin_trap();
    }
    const std::string pressure = SystemFacts::memoryPressure(text);
    if (!pressure.empty() && pressure != "normal" && pressure != "warn" && pressure != "critical") __builtin_trap();
    (void)SystemFacts::isLoginAgentCommand(text, "qxvell");

    if (const auto server = SystemFacts::proxyServer(text)) {
        if (server->host.empty() || server->host.find('@') != std::string::npos || !printable(server->host)) __builtin_trap();
        if (server->port < 0 || server->port > 65535) __builtin_trap();
    }
    // One variable a line, in this order.
    std::vector<std::string> values;
    for (size_t start = 0; start <= text.size() && values.size() < 8;) {
        const size_t end = std::min(text.find('\n', start), text.size());
        values.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    const char* const names[] = {"http_proxy", "HTTPS_PROXY", "all_proxy", "no_proxy", "https_proxy", "HTTP_PROXY",
                                 "ALL_PROXY", "NO_PROXY"};
    const JSON::Value facts = SystemFacts::proxyFacts([&](const char* name) {
        for (size_t i = 0; i < values.size(); ++i) {
            if (std::string(names[i]) == name) return values[i];
        }
        return std::string();
    });
    // A user or password never survives into the settings: nothing kept holds an "@".
    if (JSON::text(facts).find('@') != std::string::npos) __builtin_trap();
    return 0;
}
