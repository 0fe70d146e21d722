#include "QXVellCore/diag/SystemFacts.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/LogText.h"

namespace qxvell::SystemFacts {

namespace {

constexpr int kLanguagesMax = 4;

std::string fileText(const char* path) {
    const auto bytes = FileIO::read(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::string envText(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string_view trim(std::string_view text) {
    const char* space = " \t\r\n";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The lines of a text, without their line feeds.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

// "key : value" of a cpuinfo line; the key without its padding.
std::pair<std::string_view, std::string_view> keyValue(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {trim(line), {}};
    return {trim(line.substr(0, colon)), trim(line.substr(colon + 1))};
}

}  // namespace

CpuFacts cpuInfo(std::string_view cpuinfo) {
    CpuFacts facts;
    std::set<std::pair<std::string, std::string>> cores;
    // A plain text and a flag rather than an optional text: GCC 12 at -O3 takes the optional's
    // destruction for a read of an unset value and, with warnings as errors, stops the build.
    std::string physical, core;
    bool hasCore = false;
    const auto endEntry = [&] {
        if (hasCore) cores.emplace(physical, core);
        physical.clear();
        core.clear();
        hasCore = false;
    };
    for (const auto line : lines(cpuinfo)) {
        const auto [key, value] = keyValue(line);
        if (key.empty()) {
            endEntry();
        } else if (key == "processor") {
            ++facts.threads;
        } else if (key == "model name" && facts.name.empty()) {
            facts.name = Log::printable(value);
        } else if (key == "physical id") {
            physical = value;
        } else if (key == "core id") {
            core = value;
            hasCore = true;
        }
    }
    endEntry();
    facts.cores = int64_t(cores.size());
    return facts;
}

std::string memoryPressure(std::string_view pressure) {
    for (const auto line : lines(pressure)) {
        if (!line.starts_with("some ")) continue;
        const size_t at = line.find("avg10=");
        if (at == std::string_view::npos) return {};
        std::string_view figure = line.substr(at + 6);
        figure = figure.substr(0, figure.find(' '));
        // Hundredths are enough to place a figure against 10 and 40.
        const size_t dot = figure.find('.');
        const auto whole = Data::parseDecimal(figure.substr(0, dot));
        if (!whole || *whole < 0 || figure.starts_with('-') || figure.starts_with('+')) return {};
        if (dot != std::string_view::npos) {
            const std::string_view fraction = figure.substr(dot + 1);
            if (fraction.empty() || fraction.find_first_not_of("0123456789") != std::string_view::npos) return {};
        }
        if (*whole < 10) return "normal";
        if (*whole < 40) return "warn";
        return "critical";
    }
    return {};
}

std::string archWord(std::string_view machine) {
    if (machine == "aarch64" || machine == "arm64") return "arm64";
    return std::string(machine);
}

std::optional<ProxyServer> proxyServer(std::string_view url) {
    ProxyServer server;
    url = trim(url);
    if (const size_t sep = url.find("://"); sep != std::string_view::npos) {
        server.scheme = lowerAscii(url.substr(0, sep));
        url.remove_prefix(sep + 3);
    }
    url = url.substr(0, url.find_first_of("/?#"));
    // What comes before the last "@" is the user and the password: never kept.
    if (const size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    std::string_view port;
    if (url.starts_with('[')) {
        const size_t close = url.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        server.host = url.substr(0, close + 1);
        const std::string_view rest = url.substr(close + 1);
        if (rest.starts_with(':')) port = rest.substr(1);
    } else {
        const size_t colon = url.find(':');
        server.host = url.substr(0, colon);
        if (colon != std::string_view::npos) port = url.substr(colon + 1);
    }
    if (server.host.empty() || server.host == "[]") return std::nullopt;
    server.host = Log::printable(server.host);
    const auto number = Data::parseDecimal(port);
    if (number && *number > 0 && *number <= 65535 && !port.starts_with('+')) server.port = *number;
    return server;
}

JSON::Value proxyFacts(const std::function<std::string(const char*)>& env) {
    const auto either = [&env](const char* lower, const char* upper) {
        std::string value = env(lower);
        return value.empty() ? env(upper) : value;
    };
    const auto https = proxyServer(either("https_proxy", "HTTPS_PROXY"));
    const auto http = proxyServer(either("http_proxy", "HTTP_PROXY"));
    const auto all = proxyServer(either("all_proxy", "ALL_PROXY"));
    JSON::Value facts = JSON::Value::object({{"http", http.has_value()},
                                             {"https", https.has_value()},
                                             {"socks", all && all->scheme.starts_with("socks")},
                                             {"pac", false},
                                             {"auto", false}});
    for (const auto* server : {&https, &http, &all}) {
        if (!*server) continue;
        facts.set("server", (*server)->host + ":" + std::to_string((*server)->port));
        break;
    }
    constexpr size_t kExceptionsMax = 32;
    JSON::Value exceptions = JSON::Value::array();
    const std::string noProxy = either("no_proxy", "NO_PROXY");
    std::string_view list = noProxy;
    while (!list.empty() && exceptions.size() < kExceptionsMax) {
        const size_t comma = list.find(',');
        const std::string_view item = trim(list.substr(0, comma));
        // An entry is a host, a domain or an address, never a URL with a user in it.
        if (!item.empty() && item.find('@') == std::string_view::npos) exceptions.push(Log::printable(item));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    facts.set("exceptions", exceptions);
    return facts;
}

bool isLoginAgentCommand(std::string_view cmdline, std::string_view program) {
    if (program.empty()) return false;
    bool first = true;
    bool named = false;
    bool agent = false;
    while (!cmdline.empty()) {
        const size_t end = cmdline.find('\0');
        const std::string_view argument = cmdline.substr(0, end);
        if (first) {
            const size_t slash = argument.rfind('/');
            const std::string_view base = slash == std::string_view::npos ? argument : argument.substr(slash + 1);
            named = lowerAscii(base).find(lowerAscii(program)) != std::string::npos;
            first = false;
        } else if (argument == "--login-agent") {
            agent = true;
        }
        if (end == std::string_view::npos) break;
        cmdline.remove_prefix(end + 1);
    }
    return named && agent;
}

std::optional<int64_t> memTotalMb(std::string_view meminfo) { return meminfoMb(meminfo, "MemTotal"); }

std::optional<int64_t> meminfoMb(std::string_view meminfo, std::string_view field) {
    for (const auto line : lines(meminfo)) {
        if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
        std::string_view rest = trim(line.substr(field.size() + 1));
        if (rest.ends_with("kB")) rest = trim(rest.substr(0, rest.size() - 2));
        const auto kb = Data::parseDecimal(rest);
        if (!kb || *kb < 0) return std::nullopt;
        return *kb >> 10;
    }
    return std::nullopt;
}

std::optional<int64_t> uptimeSec(std::string_view uptime) {
    uptime = trim(uptime);
    const size_t end = uptime.find_first_of(". ");
    const auto seconds = Data::parseDecimal(uptime.substr(0, end));
    if (!seconds || *seconds < 0) return std::nullopt;
    return seconds;
}

std::string prettyName(std::string_view osRelease) { return osReleaseField(osRelease, "PRETTY_NAME"); }

std::string osReleaseField(std::string_view osRelease, std::string_view field) {
    for (const auto line : lines(osRelease)) {
        if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != '=') continue;
        std::string_view value = trim(line.substr(field.size() + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        std::string out;
        for (size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            out += value[i];
        }
        return out;
    }
    return {};
}

std::string localeId(std::string_view name) {
    const size_t end = name.find_first_of(".@");
    return std::string(name.substr(0, end));
}

std::vector<std::string> languageList(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty() && int(out.size()) < kLanguagesMax) {
        const size_t end = text.find(':');
        const std::string_view item = text.substr(0, end);
        if (!item.empty()) out.emplace_back(item);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

std::string zoneName(std::string_view tzOrLink) {
    if (tzOrLink.starts_with(':')) tzOrLink.remove_prefix(1);
    constexpr std::string_view marker = "zoneinfo/";
    const size_t at = tzOrLink.rfind(marker);
    if (at != std::string_view::npos) tzOrLink.remove_prefix(at + marker.size());
    return std::string(tzOrLink);
}

JSON::Value read(const std::filesystem::path& dataDir) {
    JSON::Value facts = JSON::Value::object();
    JSON::Value os = JSON::Value::object({{"full", prettyName(fileText("/etc/os-release"))}});
    struct utsname names {};
    if (::uname(&names) == 0) {
        os.set("arch", std::string(names.machine));
        os.set("kernel", std::string(names.release));
    }
    facts.set("os", os);

    const long threads = ::sysconf(_SC_NPROCESSORS_CONF);
    const long active = ::sysconf(_SC_NPROCESSORS_ONLN);
    facts.set("cpu", JSON::Value::object({{"threads", int64_t(threads > 0 ? threads : 0)},
                                          {"active", int64_t(active > 0 ? active : 0)}}));
    facts.set("memory", JSON::Value::object({{"totalMb", memTotalMb(fileText("/proc/meminfo")).value_or(0)}}));
    facts.set("uptimeSec", uptimeSec(fileText("/proc/uptime")).value_or(0));

    std::string locale = envText("LC_ALL");
    if (locale.empty()) locale = envText("LC_MESSAGES");
    if (locale.empty()) locale = envText("LANG");
    facts.set("locale", localeId(locale));
    JSON::Value languages = JSON::Value::array();
    for (const auto& language : languageList(envText("LANGUAGE"))) languages.push(language);
    facts.set("languages", languages);

    std::string zone = zoneName(envText("TZ"));
    if (zone.empty()) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink("/etc/localtime", ec);
        if (!ec) zone = zoneName(target.string());
    }
    facts.set("timezone", zone);

    // The data folder may not exist yet: its volume is then the one of the nearest folder above it.
    std::filesystem::path probe = dataDir;
    std::error_code ec;
    while (!probe.empty() && !std::filesystem::exists(probe, ec) && probe != probe.parent_path()) {
        probe = probe.parent_path();
    }
    if (auto volume = disk(probe)) facts.set("disk", std::move(*volume));
    return facts;
}

std::optional<JSON::Value> disk(const std::filesystem::path& path) {
    struct statvfs volume {};
    if (path.empty() || ::statvfs(path.c_str(), &volume) != 0) return std::nullopt;
    const uint64_t unit = volume.f_frsize ? volume.f_frsize : volume.f_bsize;
    return JSON::Value::object({{"totalMb", int64_t((uint64_t(volume.f_blocks) * unit) >> 20)},
                                {"freeMb", int64_t((uint64_t(volume.f_bavail) * unit) >> 20)}});
}

}  // namespace qxvell::SystemFacts
