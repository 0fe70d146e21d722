#include "QXVellCore/diag/SystemFacts.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/FileIO.h"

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

}  // namespace

std::optional<int64_t> memTotalMb(std::string_view meminfo) {
    for (const auto line : lines(meminfo)) {
        if (!line.starts_with("MemTotal:")) continue;
        std::string_view rest = trim(line.substr(9));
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

std::string prettyName(std::string_view osRelease) {
    for (const auto line : lines(osRelease)) {
        if (!line.starts_with("PRETTY_NAME=")) continue;
        std::string_view value = trim(line.substr(12));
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
    struct statvfs volume {};
    if (!probe.empty() && ::statvfs(probe.c_str(), &volume) == 0) {
        const uint64_t unit = volume.f_frsize ? volume.f_frsize : volume.f_bsize;
        facts.set("disk", JSON::Value::object({{"totalMb", int64_t((uint64_t(volume.f_blocks) * unit) >> 20)},
                                               {"freeMb", int64_t((uint64_t(volume.f_bavail) * unit) >> 20)}}));
    }
    return facts;
}

}  // namespace qxvell::SystemFacts
