#include "QXVellServices/ServicesConfig.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "QXVellCore/foundation/FileIO.h"

namespace qxvell::services {

namespace {

std::string_view trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

bool number(std::string_view text, int64_t low, int64_t high, int64_t& out) {
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    int64_t value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    if (value < low || value > high) return false;
    out = value;
    return true;
}

bool port(std::string_view text, int& out) {
    int64_t value = 0;
    if (!number(text, 0, 65535, value)) return false;
    out = int(value);
    return true;
}

// A host name or an IPv4 address as devices are told it: letters, digits, dots and dashes.
bool hostName(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
}

bool ipv6(std::string_view text) {
    in6_addr address{};
    return text.size() < 64 && inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

// 127.0.0.0/8, ::1 and the names of this machine's loopback.
bool loopbackHost(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    for (char& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (host == "localhost" || host.ends_with(".localhost") || host == "::1" || host == "0.0.0.0" || host.empty()) return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool absolutePath(std::string_view text) {
    return !text.empty() && text.size() <= 1024 && text.front() == '/' &&
           std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= ' ' && c != 127; });
}

}  // namespace

ServicesConfig ServicesConfig::defaults() {
    ServicesConfig config;
    Services::Options& o = config.services;
    o.apiPort = 8690;
    o.rendezvous.port = 8691;
    o.rendezvous.relayPort = 8692;
    o.rendezvous.probePort = 8693;
    o.rendezvous.altPorts = {8694, 8695};
    o.rendezvous.punchPorts = {8696, 8697, 8698, 8699};
    // This daemon sends no mail.
    o.account.emailSignIn = false;
    return config;
}

bool ServicesConfig::read(std::string_view text, std::string& error) {
    if (text.size() > kFileMax) {
        error = "the file is larger than " + std::to_string(kFileMax) + " bytes";
        return false;
    }
    Services::Options& o = services;
    std::set<std::string> seen;
    size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(lineNumber) + ": " + why;
            return false;
        };
        if (line.size() > kLineMax) return fail("too long");
        if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = trimmed(line);
        if (line.empty()) continue;
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) return fail("expected key = value");
        const std::string key(trimmed(line.substr(0, equals)));
        std::string_view value = trimmed(line.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (!seen.insert(key).second) return fail(key + " is given twice");

        const auto bad = [&] { return fail("bad value for " + key); };
        if (key == "http_port") {
            if (!port(value, o.apiPort)) return bad();
        } else if (key == "rendezvous_port") {
            if (!port(value, o.rendezvous.port)) return bad();
        } else if (key == "relay_port") {
            if (!port(value, o.rendezvous.relayPort)) return bad();
        } else if (key == "probe_port") {
            if (!port(value, o.rendezvous.probePort)) return bad();
        } else if (key == "alt_ports") {
            std::vector<int> ports;
            for (std::string_view rest = value; !rest.empty();) {
                const size_t comma = rest.find(',');
                if (ports.size() >= 8 || !port(trimmed(rest.substr(0, comma)), ports.emplace_back())) return bad();
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
            if (ports.size() < 2) return bad();
            o.rendezvous.altPorts = ports;
        } else if (key == "punch_ports") {
            std::vector<int> ports;
            if (value != "off") {
                for (std::string_view rest = value; !rest.empty();) {
                    const size_t comma = rest.find(',');
                    if (ports.size() >= 4 || !port(trimmed(rest.substr(0, comma)), ports.emplace_back())) return bad();
                    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
                }
                if (ports.size() != 4) return bad();
            }
            o.rendezvous.punchPorts = ports;
        } else if (key == "public_host") {
            if (!hostName(value)) return bad();
            o.rendezvous.host = std::string(value);
        } else if (key == "public_host6") {
            if (!value.empty() && !ipv6(value)) return bad();
            o.rendezvous.host6 = std::string(value);
            host6Given = true;
        } else if (key == "listen") {
            if (value != "local" && value != "public") return bad();
            o.everyAddress = value == "public";
        } else if (key == "certificate") {
            if (!absolutePath(value)) return bad();
            o.certificateFile = std::string(value);
        } else if (key == "private_key") {
            if (!absolutePath(value)) return bad();
            o.keyFile = std::string(value);
        } else if (key == "store") {
            if (!absolutePath(value)) return bad();
            o.account.storePath = std::string(value);
        } else if (key == "admin_socket") {
            // A Unix socket's path has room for 107 bytes.
            if (!absolutePath(value) || value.size() > 107) return bad();
            adminSocket = std::string(value);
        } else if (key == "net") {
            if (value != "both" && value != "p2p" && value != "relay") return bad();
            o.rendezvous.net = value == "both" ? "" : std::string(value);
        } else if (key == "plan_kbps") {
            if (!number(value, 0, 100000000, o.account.planKbps)) return bad();
        } else if (key == "ticket_seconds") {
            if (!number(value, 60, 315360000, o.account.ticketSeconds)) return bad();
        } else {
            return fail("unknown key " + key.substr(0, 64));
        }
    }
    settle();
    return checkParts(error);
}

void ServicesConfig::settle() {
    // A machine reached from elsewhere has no use for the loopback IPv6 address.
    Services::Options& o = services;
    if (o.everyAddress && !host6Given && o.rendezvous.host6 == "::1") o.rendezvous.host6.clear();
}

bool ServicesConfig::load(const std::filesystem::path& file, std::string& error) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec || size > kFileMax) {
        error = ec ? "cannot read it" : "the file is larger than " + std::to_string(kFileMax) + " bytes";
        return false;
    }
    const auto bytes = FileIO::read(file);
    if (!bytes) {
        error = "cannot read it";
        return false;
    }
    return read(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), error);
}

bool ServicesConfig::check(std::string& error) const {
    if (!checkParts(error)) return false;
    const Services::Options& o = services;
    if (!o.everyAddress) return true;
    // Devices elsewhere would be told to reach the rendezvous service on their own machine and
    // never come online.
    if (loopbackHost(o.rendezvous.host)) {
        error = "a public service needs the address devices reach it by: --rv-host NAME or public_host = NAME "
                "(not " + o.rendezvous.host + ")";
        return false;
    }
    for (const auto& hostPort : o.account.rendezvousHosts) {
        const size_t colon = hostPort.rfind(':');
        if (loopbackHost(hostPort.substr(0, colon == std::string::npos ? hostPort.size() : colon))) {
            error = "a public service cannot hand out the loopback rendezvous address " + hostPort;
            return false;
        }
    }
    return true;
}

bool ServicesConfig::checkParts(std::string& error) const {
    const Services::Options& o = services;
    if (o.certificateFile.empty() != o.keyFile.empty()) {
        error = "certificate and private_key go together";
        return false;
    }
    if (o.everyAddress && o.certificateFile.empty()) {
        error = "listen = public needs certificate and private_key: device tokens must not cross a network in the clear";
        return false;
    }
    if (!o.rendezvous.punchPorts.empty() && o.rendezvous.punchPorts.size() != 4) {
        error = "punch_ports needs four ports, or off";
        return false;
    }
    if (o.rendezvous.altPorts.size() < 2) {
        error = "alt_ports needs at least two ports";
        return false;
    }
    if (!o.account.storePath.empty() && !o.account.storePath.is_absolute()) {
        error = "store must be an absolute path";
        return false;
    }
    if (adminSocketPath().string().size() > 107) {
        error = "the admin socket's path is longer than 107 bytes";
        return false;
    }
    return true;
}

std::filesystem::path ServicesConfig::adminSocketPath() const {
    if (!adminSocket.empty()) return adminSocket;
    return services.account.storePath.parent_path() / "admin.sock";
}

}  // namespace qxvell::services
