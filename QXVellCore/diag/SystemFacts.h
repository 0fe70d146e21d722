#pragma once
// What the core itself can tell of the Linux machine it runs on, for the status document's system
// section: the kernel's and the system's own files and the process environment. Everything else
// the desktop platform adds through its system report.
#include <cstdint>
#include <filesystem>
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

// The pure pieces, over the texts the system gives.
// "MemTotal:" of /proc/meminfo in MiB; none when missing or not a number.
std::optional<int64_t> memTotalMb(std::string_view meminfo);
// The first figure of /proc/uptime, whole seconds.
std::optional<int64_t> uptimeSec(std::string_view uptime);
// PRETTY_NAME of an os-release file, its quotes and escapes undone; empty when missing.
std::string prettyName(std::string_view osRelease);
// A POSIX locale name without its codeset and modifier: "zh_CN.UTF-8@x" gives "zh_CN"; "C" and
// "POSIX" stay.
std::string localeId(std::string_view name);
// The colon-separated LANGUAGE list without empty entries, at most the first four.
std::vector<std::string> languageList(std::string_view text);
// The zone name of a TZ value or of the target of the /etc/localtime link: what follows
// "zoneinfo/" ("Asia/Shanghai"), or a TZ name itself without its leading colon.
std::string zoneName(std::string_view tzOrLink);

}  // namespace qxvell::SystemFacts
