// The discovery responder ("lan?" -> "lan!") and the scan that collects the replies.
#include <algorithm>
#include <cstdlib>
#include <set>
#include <stop_token>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/foundation/ByteStream.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/UdpSocket.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

namespace {

constexpr int kFixedPorts[] = {47777, 47778, 47779};
constexpr size_t kMaxRequest = 512;
constexpr size_t kMaxReply = 1024;
// Sweep datagrams sent between two reads of the scan socket.
constexpr int kSweepBatch = 32;
constexpr int64_t kWindowMs = 1000;
constexpr int kWindowReplies = 30;
constexpr int64_t kSenderGapMs = 200;
constexpr size_t kSenderTable = 64;
constexpr int64_t kIfacesFreshMs = 30000;
constexpr size_t kSweepMax = 1024;

bool isLoopback(uint32_t address) { return (address >> 24) == 127; }

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(first, last - first + 1);
}

std::vector<std::string> splitCommas(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        out.push_back(trimmed(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

std::string devEnv(const VellHost& host, const char* name) {
#ifdef QXVELL_DEV
    if (host.config().dev) {
        if (const char* value = std::getenv(name)) return value;
    }
#else
    (void)host;
    (void)name;
#endif
    return {};
}

}  // namespace

std::vector<int> LanDirect::parsePorts(const std::string& text) {
    std::vector<int> ports;
    for (const std::string& item : splitCommas(text)) {
        if (ports.size() >= 3) break;
        size_t i = 0;
        bool negative = false;
        if (i < item.size() && (item[i] == '+' || item[i] == '-')) negative = item[i++] == '-';
        if (i == item.size() || item.size() - i > 9) continue;
        int64_t value = 0;
        bool digits = true;
        for (; i < item.size(); ++i) {
            if (item[i] < '0' || item[i] > '9') {
                digits = false;
                break;
            }
            value = value * 10 + (item[i] - '0');
        }
        if (!digits || negative || value < 1 || value > 65535) continue;
        ports.push_back(int(value));
    }
    return ports;
}

std::vector<int> LanDirect::discoveryPorts() {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (testPorts_) return *testPorts_;
    }
    const std::string override = devEnv(host_, "QXVELL_LAN_PORTS");
    std::vector<int> ports = override.empty() ? std::vector<int>{} : parsePorts(override);
    if (ports.empty()) ports.assign(std::begin(kFixedPorts), std::end(kFixedPorts));
    return ports;
}

void LanDirect::start() {
    host_.journal().add("LanDirect.start");
    {
        std::lock_guard<std::mutex> guard(lock);
        loadStore();
    }
    if (!host_.agentPlatform()->supportsControl()) return;
    const std::vector<int> ports = discoveryPorts();
    std::shared_ptr<UdpSocket> socket;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (running) return;
        for (int port : ports) {
            socket = UdpSocket::bind(port, false, false);
            if (socket) {
                udp = socket;
                udpPort = socket->port();
                break;
            }
        }
        running = socket != nullptr;
    }
    if (!socket) {
        Log::write("[局域网] 发现端口都被占了，别的设备扫不到这台（还能从这台去连别人）");
        return;
    }
    // The host outlives its workers: the loop may use this component through a plain pointer.
    const bool started = host_.workers().start("lan-discovery", [this, socket](std::stop_token token) {
        while (!token.stop_requested() && !socket->isClosed()) {
            if (!running) return;
            discoveryLoop(socket);
        }
    });
    if (!started) Log::write("[局域网] 发现线程起不来，别的设备扫不到这台");
}

void LanDirect::stop() {
    host_.journal().add("LanDirect.stop");
    std::shared_ptr<UdpSocket> socket;
    std::map<std::string, Parked> links;
    {
        std::lock_guard<std::mutex> guard(lock);
        running = false;
        socket = std::move(udp);
        udp = nullptr;
        links.swap(parked);
    }
    if (socket) socket->close();
    // Nobody dials once the host stops: the parked links go with it.
    for (auto& [id, entry] : links) {
        if (entry.stream) entry.stream->close();
    }
}

// One pass of the responder: one wait of at most a second.
void LanDirect::discoveryLoop(const std::shared_ptr<UdpSocket>& socket) {
    auto datagram = socket->receive(kMaxReply, 1000);
    if (!datagram || datagram->bytes.size() > kMaxRequest) return;
    answerDiscovery(datagram->bytes, datagram->address, datagram->port);
}

bool LanDirect::isDiscoveryRequest(ByteView datagram) {
    if (datagram.empty()) return false;
    const auto doc = JSON::parse(datagram);
    if (!doc || !doc->isObject()) return false;
    return JSON::string(*doc, "t", "") == "lan?" && JSON::int_(*doc, "v", 0) > 0;
}

void LanDirect::answerDiscovery(ByteView datagram, const std::string& sender, int senderPort) {
    if (!isDiscoveryRequest(datagram)) return;
    const int tcp = host_.agent() ? host_.agent()->tcpPort() : 0;
    if (senderPort <= 0 || !allowed() || tcp <= 0) return;
    if (!isLocalSender(sender) || !allowReply(sender)) return;
    const std::string name = prefixCharacters(host_.account()->deviceName(), 40);
    const std::string os = osName();
    std::shared_ptr<UdpSocket> socket;
    std::string id;
    {
        std::lock_guard<std::mutex> guard(lock);
        loadStore();
        id = lanId;
        socket = udp;
    }
    if (!socket) return;
    const Bytes reply = JSON::encode(JSON::Value::object({{"id", id}, {"name", name}, {"os", os}, {"t", "lan!"},
                                                          {"tcp", tcp}, {"v", 1}, {"ver", host_.config().version}}));
    socket->send(reply, sender, senderPort);
}

bool LanDirect::isLocalSender(uint32_t sender, const std::vector<Iface>& nets) {
    if (isLoopback(sender)) return true;
    if (!isPrivateIPv4(sender)) return false;
    for (const Iface& net : nets) {
        if (isLoopback(net.address) || net.mask == 0) continue;
        if (((sender ^ net.address) & net.mask) == 0) return true;
    }
    return false;
}

bool LanDirect::isLocalSender(const std::string& sender) {
    const auto address = parseIPv4(sender);
    if (!address) return false;
    if (isLoopback(*address)) return true;
    return isLocalSender(*address, localNets());
}

bool LanDirect::allowReply(const std::string& sender, std::optional<int64_t> nowMs) {
    std::lock_guard<std::mutex> guard(lock);
    const int64_t now = nowMs.value_or(Clock::ms());
    if (now - windowAt >= kWindowMs) {
        windowAt = now;
        windowCount = 0;
    } else if (windowCount >= kWindowReplies) {
        return false;
    }
    if (auto it = recent.find(sender); it != recent.end() && now - it->second < kSenderGapMs) return false;
    ++windowCount;
    if (recent.size() >= kSenderTable) recent.clear();
    recent[sender] = now;
    return true;
}

std::vector<LanDirect::Iface> LanDirect::localNets() {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (Clock::ms() - ifacesAt < kIfacesFreshMs) return ifaces;
    }
    std::vector<Iface> nets;
    for (const UdpInterface& item : UdpSocket::localInterfaces()) {
        const auto address = parseIPv4(item.address);
        const auto mask = parseIPv4(item.netmask);
        if (address && mask && *address != 0) nets.push_back(Iface{*address, *mask});
    }
    std::lock_guard<std::mutex> guard(lock);
    ifaces = nets;
    ifacesAt = Clock::ms();
    return nets;
}

void LanDirect::setInterfaces(std::vector<Iface> nets) {
    std::lock_guard<std::mutex> guard(lock);
    ifaces = std::move(nets);
    ifacesAt = Clock::ms();
}

void LanDirect::setDiscoveryPortsForTesting(std::optional<std::vector<int>> ports) {
    std::lock_guard<std::mutex> guard(lock);
    testPorts_ = std::move(ports);
}

void LanDirect::setScanTargetsForTesting(std::optional<std::vector<std::string>> targets) {
    std::lock_guard<std::mutex> guard(lock);
    testTargets_ = std::move(targets);
}

std::string LanDirect::firstWord(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return text;
    const auto end = text.find(' ', first);
    return text.substr(first, end == std::string::npos ? std::string::npos : end - first);
}

std::string LanDirect::osName() { return firstWord(host_.platform()->osVersionText()); }

JSON::Value LanDirect::scanStatus() {
    host_.journal().add(journalEntry("LanDirect.scanStatus"));
    std::lock_guard<std::mutex> guard(lock);
    JSON::Value devices = JSON::Value::array();
    for (const JSON::Value& row : scanRows) devices.push(row);
    return JSON::Value::object({{"success", true}, {"scanning", scanning}, {"devices", devices}});
}

JSON::Value LanDirect::scan() {
    host_.journal().add(journalEntry("LanDirect.scan"));
    JSON::Value doc = scanStatus();
    bool was = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        was = scanning;
        scanning = true;
    }
    if (!was) {
        const bool started = host_.workers().start("lan-scan", [this](std::stop_token) { runScan(); });
        if (!started) {
            std::lock_guard<std::mutex> guard(lock);
            scanning = false;
        }
    }
    doc.set("scanning", true);
    return doc;
}

void LanDirect::runScan() { finishScan(scanNow(1500), true); }

std::vector<JSON::Value> LanDirect::finishScan(std::vector<JSON::Value> rows, bool endsScanning) {
    JSON::Value devices = JSON::Value::array();
    {
        std::lock_guard<std::mutex> guard(lock);
        loadStore();
        for (JSON::Value& row : rows) {
            row.set("known", known.count(JSON::string(row, "id", "")) > 0);
            devices.push(row);
        }
        scanRows = rows;
        if (endsScanning) scanning = false;
    }
    host_.emit("lan-scan", JSON::Value::object({{"scanning", false}, {"devices", devices}}));
    return rows;
}

std::vector<std::string> LanDirect::scanTargets(const std::vector<std::string>& extra, const std::vector<Iface>& nets) {
    std::vector<std::string> targets = {"255.255.255.255", "127.0.0.1"};
    auto add = [&targets](const std::string& item) {
        if (std::find(targets.begin(), targets.end(), item) == targets.end()) targets.push_back(item);
    };
    for (const std::string& item : extra) {
        if (parseIPv4(item)) add(item);
    }
    for (const Iface& net : nets) {
        if (isLoopback(net.address) || net.mask == 0 || net.mask == 0xFFFFFFFF) continue;
        add(ipv4Text(net.address | ~net.mask));
    }
    return targets;
}

std::vector<std::string> LanDirect::scanTargets() {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (testTargets_) return *testTargets_;
    }
    const std::string extra = devEnv(host_, "QXVELL_LAN_TARGETS");
    return scanTargets(extra.empty() ? std::vector<std::string>{} : splitCommas(extra), localNets());
}

std::vector<std::string> LanDirect::subnetAddresses(const std::vector<Iface>& nets) {
    std::vector<std::string> out;
    std::set<uint32_t> seen;
    for (const Iface& net : nets) {
        if (isLoopback(net.address) || net.mask == 0 || net.mask == 0xFFFFFFFF) continue;
        // Wider than a /22: only the /24 around the interface's own address.
        const uint32_t mask = net.mask >= 0xFFFFFC00 ? net.mask : 0xFFFFFF00;
        const uint32_t first = (net.address & mask) + 1;
        const uint32_t last = (net.address | ~mask) - 1;
        for (uint64_t a = first; a <= last; ++a) {
            if (a == net.address || !seen.insert(uint32_t(a)).second) continue;
            out.push_back(ipv4Text(uint32_t(a)));
            if (out.size() >= kSweepMax) return out;
        }
    }
    return out;
}

std::vector<std::string> LanDirect::subnetAddresses() {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (testTargets_) return {};
    }
    return subnetAddresses(localNets());
}

std::optional<JSON::Value> LanDirect::parseReply(ByteView datagram, const std::string& sender, const std::string& own) {
    if (datagram.empty()) return std::nullopt;
    const auto doc = JSON::parse(datagram);
    if (!doc || !doc->isObject()) return std::nullopt;
    if (JSON::string(*doc, "t", "") != "lan!" || JSON::int_(*doc, "v", 0) <= 0) return std::nullopt;
    const std::string id = JSON::string(*doc, "id", "");
    if (!isLowerHex(id, 32) || id == own) return std::nullopt;
    const int64_t tcp = JSON::int_(*doc, "tcp", 0);
    if (tcp < 1 || tcp > 65535 || !parseIPv4(sender)) return std::nullopt;
    return JSON::Value::object({{"id", id},
                                {"name", prefixCharacters(JSON::string(*doc, "name", ""), 40)},
                                {"ip", sender},
                                {"tcp", tcp},
                                {"os", prefixCharacters(JSON::string(*doc, "os", ""), 16)},
                                {"ver", prefixCharacters(JSON::string(*doc, "ver", ""), 16)}});
}

std::vector<JSON::Value> LanDirect::scanNow(int64_t durationMs) {
    std::vector<JSON::Value> rows;
    const auto socket = UdpSocket::bind(0, true, false);
    if (!socket) return rows;
    const std::string own = ownId();
    const Bytes request = Data::bytes(kDiscoveryRequest);
    const std::vector<std::string> targets = scanTargets();
    const std::vector<int> ports = discoveryPorts();
    const int64_t startedAt = Clock::ms();
    int round = 0;
    std::optional<std::vector<std::string>> sweep;
    // The sweep's sends of both passes (pass, address and port in one count), a batch at a time
    // between reads and never waiting for the socket: without a route for the broadcast the
    // datagrams to absent addresses hold the socket's room until their address lookups give up,
    // seconds later, and a sweep that waited for that would read no reply within the scan.
    size_t sweepNext = 0;
    size_t sweepTotal = 0;
    const std::stop_token stop = host_.workers().token();
    while (true) {
        const int64_t elapsed = Clock::ms() - startedAt;
        if (elapsed >= durationMs || stop.stop_requested()) break;
        if (round <= 2 && elapsed >= round * 400) {
            bool failed = false;
            for (const std::string& target : targets) {
                for (int port : ports) {
                    const auto sent = socket->sendNow(request, target, port);
                    if (sent == UdpSocket::SendResult::failed && target != "127.0.0.1") failed = true;
                }
            }
            if (failed && !sweep) {
                sweep = subnetAddresses();
                Log::write("[局域网] 发不了广播，改成挨个问本网段的 " + std::to_string(sweep->size()) + " 个地址");
            }
            // Each address of the sweep is asked on the discovery ports only; a second pass
            // follows the first, which may not have gone out whole yet.
            if (sweep && round != 2) sweepTotal += sweep->size() * ports.size();
            ++round;
        }
        bool full = false;
        for (int n = 0; n < kSweepBatch && sweepNext < sweepTotal && !socket->isClosed(); ++n) {
            const size_t inPass = sweepNext % (sweep->size() * ports.size());
            const std::string& address = (*sweep)[inPass / ports.size()];
            if (socket->sendNow(request, address, ports[inPass % ports.size()]) == UdpSocket::SendResult::full) {
                full = true;
                break;
            }
            ++sweepNext;
        }
        // While sends are owed and the socket takes them, only the replies already here are read.
        const bool owed = sweepNext < sweepTotal && !full;
        auto datagram = socket->receive(1500, owed ? 0 : 50);
        if (!datagram || datagram->bytes.size() > kMaxReply) continue;
        auto row = parseReply(datagram->bytes, datagram->address, own);
        if (!row) continue;
        const std::string id = JSON::string(*row, "id", "");
        const bool seen = std::any_of(rows.begin(), rows.end(),
                                      [&id](const JSON::Value& r) { return JSON::string(r, "id", "") == id; });
        if (!seen) rows.push_back(std::move(*row));
    }
    socket->close();
    return rows;
}

}  // namespace qxvell
