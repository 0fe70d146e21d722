#pragma once
// What the core itself can tell of the Linux machine it runs on, for the status document's system
// section: the kernel's and the system's own files and the process environment. Everything else
// the desktop platform adds through its system report, which reads its files with the pure pieces
// below as well.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QXVellCore/foundation/JSON.h"

namespace qxvell::SystemFacts {

// {"os": {"full", "arch", "kernel"}, "cpu": {"threads", "active"}, "memory": {"totalMb"}, "uptimeSec", "locale",
// "languages", "timezone", and "disk": {"totalMb", "freeMb"} of the volume holding `dataDir` when
// it can be read}. A fact that cannot be read takes its empty default.
JSON::Value read(const std::filesystem::path& dataDir);

// {"totalMb", "freeMb"} of the volume holding `path`; none when it cannot be read.
std::optional<JSON::Value> disk(const std::filesystem::path& path);

// The pure pieces, over the texts the system gives.
// "MemTotal:" of /proc/meminfo in MiB; none when missing or not a number.
std::optional<int64_t> memTotalMb(std::string_view meminfo);
// Any kB field of /proc/meminfo ("MemAvailable", "SwapFree") in MiB; none when missing or not a number.
std::optional<int64_t> meminfoMb(std::string_view meminfo, std::string_view field);
// The first figure of /proc/uptime, whole seconds.
std::optional<int64_t> uptimeSec(std::string_view uptime);
// PRETTY_NAME of an os-release file, its quotes and escapes undone; empty when missing.
std::string prettyName(std::string_view osRelease);
// Any field of an os-release file ("NAME", "VERSION_ID"), read as prettyName reads its own.
std::string osReleaseField(std::string_view osRelease, std::string_view field);
// A POSIX locale name without its codeset and modifier: "zh_CN.UTF-8@x" gives "zh_CN"; "C" and
// "POSIX" stay.
std::string localeId(std::string_view name);
// The colon-separated LANGUAGE list without empty entries, at most the first four.
std::vector<std::string> languageList(std::string_view text);
// The zone name of a TZ value or of the target of the /etc/localtime link: what follows
// "zoneinfo/" ("Asia/Shanghai"), or a TZ name itself without its leading colon.
std::string zoneName(std::string_view tzOrLink);

struct CpuFacts {
    std::string name;  // the first "model name"
    int64_t cores = 0;  // distinct (physical id, core id) pairs; 0 when no core ids are given
    int64_t threads = 0;  // "processor" entries
};
CpuFacts cpuInfo(std::string_view cpuinfo);
// "some avg10" of /proc/pressure/memory as a word: "normal" below 10, "warn" below 40, else
// "critical"; empty when the line or the figure is missing.
std::string memoryPressure(std::string_view pressure);
// The architecture word of `uname -m`: "arm64" for aarch64 and arm64, others unchanged.
std::string archWord(std::string_view machine);

struct ProxyServer {
    std::string scheme;  // lower case, empty when the URL has none
    std::string host;  // an IPv6 address keeps its brackets
    int64_t port = 0;  // 0 when missing or not a port
};
// The server of a proxy URL ("http://u:p@h:3128/"), without its user and password; none when it
// has no host.
std::optional<ProxyServer> proxyServer(std::string_view url);
// The proxy settings of an environment: {"http", "https", "socks", "pac", "auto"} flags,
// "server" ("host:port" of the first of https_proxy, http_proxy and all_proxy that names a host),
// and "exceptions" (the hosts of no_proxy). Both spellings of each name are read, lower case
// first. Nothing else of the values is kept: no user, password or path.
JSON::Value proxyFacts(const std::function<std::string(const char*)>& env);
// Whether a /proc/<pid>/cmdline blob (arguments ended by zero bytes) starts the login-window agent
// of the program whose executable's base name holds `program`.
bool isLoginAgentCommand(std::string_view cmdline, std::string_view program);

}  // namespace qxvell::SystemFacts
