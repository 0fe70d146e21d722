#include "QXVellCore/tunnels/PortMap.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/NetInfo.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/tunnels/TunnelSockets.h"
#include "QXVellCore/tunnels/Tunnels.h"
#include "QXVellCore/viewer/ViewSession.h"

namespace qxvell {

namespace {

using TunNet::lower;
using TunNet::trimmed;
using TunNet::upper;

// Room for a device name or a stored entry in a log line.
constexpr size_t kLogChars = 200;

bool allOf(const std::string& text, bool (*allowed)(char)) { return std::all_of(text.begin(), text.end(), allowed); }
bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool lowerAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

std::string key(const JSON::Value& stored) {
    return JSON::string(stored, "proto", "") + ":" + std::to_string(JSON::int_(stored, "localPort", 0));
}

int clampPort(int64_t value) { return int(std::clamp<int64_t>(value, -1, 65536)); }

PortMap::Opened openReal(const std::string& proto, const std::string& bind, int port) {
    if (proto == "tcp") {
        auto opened = TunListener::open(bind, port);
        return {opened.listener, nullptr, opened.error};
    }
    auto opened = TunUdp::bind(bind, port);
    return {nullptr, opened.socket, opened.error};
}

std::string listenErrorText(int error) {
    switch (error) {
        case EPERM:
        case EACCES:
            return "端口被系统保留或没有权限";
        case EADDRINUSE:
            return "端口被占用";
        case EADDRNOTAVAIL:
            return "本机没有这个地址";
        default:
            return "开不了这个端口";
    }
}

bool computeEnabled(VellHost& host) {
#ifdef QXVELL_DEV
    if (host.config().dev) {
        const char* off = std::getenv("QXVELL_CAPS_OFF");
        if (off && std::string(off).find("portmap") != std::string::npos) return false;
    }
#endif
    if (host.config().loginWindow) return false;
    return !lower(host.platform()->osVersionText()).starts_with("ios");
}

int64_t computeRetryMs([[maybe_unused]] VellHost& host) {
#ifdef QXVELL_DEV
    if (host.config().dev) {
        const char* value = std::getenv("QXVELL_PORTMAP_RETRY_MS");
        if (value) {
            if (auto ms = Data::parseDecimal(value)) return std::clamp(*ms, PortMap::kRetryMinMs, PortMap::kRetryMaxMs);
        }
    }
#endif
    return PortMap::kRetryDefaultMs;
}

}  // namespace

// ---- PmMap ----

PmMap::PmMap(const JSON::Value& stored) : stat(std::make_shared<TunStat>()) {
    id = JSON::string(stored, "id", "");
    assign(stored);
}

void PmMap::assign(const JSON::Value& stored) {
    proto = JSON::string(stored, "proto", "tcp");
    localPort = clampPort(JSON::int_(stored, "localPort", 0));
    bindIp = JSON::string(stored, "bind", "127.0.0.1");
    device = JSON::string(stored, "device", "");
    host = JSON::string(stored, "host", "");
    port = clampPort(JSON::int_(stored, "port", 0));
    on = JSON::bool_(stored, "on", true);
}

JSON::Value PmMap::json() const {
    return JSON::Value::object({{"id", id},
                                {"proto", proto},
                                {"localPort", localPort},
                                {"bind", bindIp},
                                {"device", device},
                                {"host", host},
                                {"port", port},
                                {"on", on}});
}

std::string PmMap::protoText() const { return upper(proto); }

JSON::Value PmMap::normalize(const JSON::Value& object) {
    std::string host = trimmed(JSON::string(object, "host", ""));
    if (host.empty()) host = "127.0.0.1";
    return JSON::Value::object({{"id", lower(trimmed(JSON::string(object, "id", "")))},
                                {"proto", lower(trimmed(JSON::string(object, "proto", "tcp")))},
                                {"localPort", JSON::int_(object, "localPort", 0)},
                                {"bind", trimmed(JSON::string(object, "bind", "127.0.0.1"))},
                                {"device", lower(trimmed(JSON::string(object, "device", "")))},
                                {"host", host},
                                {"port", JSON::int_(object, "port", 0)},
                                {"on", JSON::bool_(object, "on", true)}});
}

std::string PmMap::validate(const JSON::Value& stored) {
    const std::string proto = JSON::string(stored, "proto", "");
    if (proto != "tcp" && proto != "udp") return "协议只能是 TCP 或 UDP";
    const int64_t localPort = JSON::int_(stored, "localPort", 0);
    if (localPort < 1 || localPort > 65535) return "本机端口要在 1–65535 之间";
    const std::string bind = JSON::string(stored, "bind", "");
    if (bind != "127.0.0.1" && bind != "0.0.0.0") return "监听地址只能是 127.0.0.1 或 0.0.0.0";
    const std::string device = JSON::string(stored, "device", "");
    if (device.size() != 32 || !allOf(device, lowerHex)) return "选一台设备";
    if (!TunNet::validHost(JSON::string(stored, "host", ""))) return "目标地址不对";
    const int64_t port = JSON::int_(stored, "port", 0);
    if (port < 1 || port > 65535) return "目标端口要在 1–65535 之间";
    const std::string id = JSON::string(stored, "id", "");
    if (id.empty() || id.size() > 16 || !allOf(id, lowerAlnum)) return "编号不对";
    return "";
}

JSON::Value PmMap::merge(const JSON::Value& base, const JSON::Value& body) {
    JSON::Value merged = base;
    for (const char* name : {"proto", "bind", "device", "host"}) {
        if (JSON::has(body, name)) merged.set(name, JSON::string(body, name, ""));
    }
    for (const char* name : {"localPort", "port"}) {
        if (JSON::has(body, name)) merged.set(name, JSON::int_(body, name, 0));
    }
    if (JSON::has(body, "on")) merged.set("on", JSON::bool_(body, "on", true));
    return normalize(merged);
}

JSON::Value PmMap::loadList(const JSON::Value& raw, std::vector<std::string>* dropped) {
    JSON::Value kept = JSON::Value::array();
    if (!raw.isArray()) return kept;
    std::set<std::string> ids;
    std::set<std::string> keys;
    size_t beyond = 0;
    const auto drop = [&](const JSON::Value& entry, const std::string& why) {
        if (dropped) dropped->push_back(Tunnels::cleanText(JSON::text(entry), kLogChars) + "（" + why + "）");
    };
    for (const JSON::Value& element : raw.elements()) {
        if (!element.isObject()) {
            drop(element, "不是一条映射");
            continue;
        }
        const JSON::Value entry = normalize(element);
        if (const std::string message = validate(entry); !message.empty()) {
            drop(entry, message);
            continue;
        }
        if (kept.size() >= PortMap::kMaxMaps) {
            ++beyond;
            continue;
        }
        const std::string id = JSON::string(entry, "id", "");
        if (ids.contains(id) || keys.contains(key(entry))) {
            drop(entry, "重复了");
            continue;
        }
        ids.insert(id);
        keys.insert(key(entry));
        kept.push(entry);
    }
    if (beyond > 0 && dropped) dropped->push_back("超过 " + std::to_string(PortMap::kMaxMaps) + " 条的 " + std::to_string(beyond) + " 条");
    return kept;
}

// ---- PortMap ----

PortMap::PortMap(VellHost& host)
    : enabled(computeEnabled(host)), retryMs(computeRetryMs(host)), openSocket(openReal), host_(host) {
    host_.journal().add("PortMap.init");
    host_.tunnels()->setOnEnd([this](const std::string& tag, const std::string& reason) { channelEnded(tag, reason); });
}

PortMap::~PortMap() {
    // The tunnel service outlives this one; its hook must not reach a service that is gone.
    host_.tunnels()->setOnEnd(nullptr);
}

void PortMap::start() {
    host_.journal().add("PortMap.start");
    {
        std::lock_guard<std::mutex> guard(lock);
        if (started || !enabled) return;
        started = true;
    }
    const JSON::Value raw = JSON::array(host_.settings()->snapshot(), "portMaps");
    std::vector<std::string> dropped;
    const JSON::Value cleaned = PmMap::loadList(raw, &dropped);
    for (const auto& why : dropped) Log::write("[端口映射] 设置里这条用不了，丢掉：" + why);
    if (JSON::text(cleaned) != JSON::text(raw)) host_.settings()->set("portMaps", cleaned);

    size_t count = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const JSON::Value& stored : cleaned.elements()) maps.push_back(std::make_shared<PmMap>(stored));
        for (const auto& map : maps) {
            if (map->on) openListener(map);
        }
        count = maps.size();
    }
    if (count > 0) Log::write("[端口映射] 设置里有 " + std::to_string(count) + " 条");
    if (!host_.workers().start("portmap-tick", [this](std::stop_token stop) { tickLoop(stop); })) {
        Log::write("[端口映射] 开不了 portmap-tick 线程");
    }
}

void PortMap::stop() {
    host_.journal().add("PortMap.stop");
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!started) return;
        started = false;
        for (const auto& map : maps) {
            closeListener(*map);
            if (!map->id.empty()) ids.push_back(map->id);
        }
    }
    for (const auto& id : ids) host_.tunnels()->closeTag(id, "", true);
    publish(true);
}

JSON::Value PortMap::handle(const std::string& method, const JSON::Value& body) {
    if (method == "GET") return list();
    const std::string op = JSON::string(body, "op", "");
    if (op == "add") return add(body);
    if (op == "update") return update(body);
    if (op == "remove") return remove(body);
    if (op == "toggle") return toggle(body);
    return refusal("不认识的操作");
}

JSON::Value PortMap::refusal(const std::string& message) {
    return JSON::Value::object({{"success", false}, {"message", message}});
}

std::shared_ptr<PmMap> PortMap::findLocked(const std::string& id) {
    for (const auto& map : maps) {
        if (map->id == id) return map;
    }
    return nullptr;
}

std::string PortMap::check(const JSON::Value& stored, const std::string& skipId) {
    if (std::string message = PmMap::validate(stored); !message.empty()) return message;
    if (JSON::string(stored, "device", "") == host_.account()->deviceId()) return "不能映射到本机";
    const std::string proto = JSON::string(stored, "proto", "");
    const int64_t localPort = JSON::int_(stored, "localPort", 0);
    for (const auto& map : maps) {
        if (map->id != skipId && map->proto == proto && map->localPort == localPort) {
            return "本机 " + upper(proto) + " " + std::to_string(localPort) + " 已经映射过了";
        }
    }
    return "";
}

JSON::Value PortMap::add(const JSON::Value& body) {
    const JSON::Value defaults =
        JSON::Value::object({{"proto", "tcp"}, {"bind", "127.0.0.1"}, {"host", "127.0.0.1"}, {"on", true}});
    JSON::Value stored = PmMap::merge(defaults, body);
    std::string id;
    std::string bind;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (maps.size() >= kMaxMaps) return refusal("最多 " + std::to_string(kMaxMaps) + " 条");
        // Two mappings with one id would make the next start drop the later one.
        do {
            id = Hex::encodeData(Random::bytes(4));
        } while (findLocked(id));
        stored.set("id", id);
        if (std::string message = check(stored, ""); !message.empty()) return refusal(message);
        auto map = std::make_shared<PmMap>(stored);
        maps.push_back(map);
        save();
        bind = map->bindIp;
        Log::write("[端口映射] 加了一条：本机 " + localText(*map) + " → " + targetText(*map));
        if (map->on) openListener(map);
    }
    publish();
    JSON::Value reply = list();
    reply.set("id", id);
    reply.set("bind", bind);
    return reply;
}

JSON::Value PortMap::update(const JSON::Value& body) {
    const std::string id = JSON::string(body, "id", "");
    std::string bind;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto map = findLocked(id);
        if (!map) return refusal("没有这一条");
        const JSON::Value merged = PmMap::merge(map->json(), body);
        if (std::string message = check(merged, map->id); !message.empty()) return refusal(message);
        closeListener(*map);
        map->assign(merged);
        map->error.clear();
        save();
        bind = map->bindIp;
        if (map->on) openListener(map);
    }
    if (!id.empty()) host_.tunnels()->closeTag(id, "", true);
    publish();
    JSON::Value reply = list();
    reply.set("bind", bind);
    return reply;
}

JSON::Value PortMap::remove(const JSON::Value& body) {
    const std::string id = JSON::string(body, "id", "");
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (auto map = findLocked(id)) {
            found = true;
            closeListener(*map);
            std::erase(maps, map);
            save();
            Log::write("[端口映射] 删了一条：本机 " + localText(*map));
        }
    }
    if (!found) return list();
    if (!id.empty()) host_.tunnels()->closeTag(id, "", true);
    publish();
    return list();
}

JSON::Value PortMap::toggle(const JSON::Value& body) {
    const std::string id = JSON::string(body, "id", "");
    bool closed = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto map = findLocked(id);
        if (!map) return refusal("没有这一条");
        const bool want = JSON::has(body, "on") ? JSON::bool_(body, "on", true) : !map->on;
        if (want != map->on) {
            map->on = want;
            save();
        }
        if (want) {
            if (!map->listening) {
                map->error.clear();
                openListener(map);
            }
        } else {
            closeListener(*map);
            map->error.clear();
            closed = true;
        }
    }
    if (closed && !id.empty()) host_.tunnels()->closeTag(id, "", true);
    publish();
    return list();
}

JSON::Value PortMap::list() {
    const auto onlineList = host_.rendezvous()->onlineList();
    const std::set<std::string> online(onlineList.begin(), onlineList.end());
    JSON::Value out = JSON::Value::array();
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& map : maps) {
            JSON::Value status = map->json();
            status.set("listening", map->listening);
            status.set("error", map->error);
            {
                auto& tunnels = *host_.tunnels();
                std::lock_guard<std::mutex> totals(tunnels.lock);
                status.set("conns", map->stat->conns);
                status.set("bytesIn", map->stat->bytesIn);
                status.set("bytesOut", map->stat->bytesOut);
            }
            status.set("online", online.contains(map->device));
            std::string name = Tunnels::cleanText(host_.account()->deviceField(map->device, "name"), kLogChars);
            if (name.empty()) name = map->device.substr(0, 8);
            status.set("name", name);
            out.push(std::move(status));
        }
    }
    return JSON::Value::object({{"success", true}, {"maps", out}});
}

void PortMap::publish(bool force) {
    {
        std::lock_guard<std::mutex> guard(lock);
        dirty = false;
    }
    const JSON::Value document = list();
    const std::string text = JSON::text(document);
    {
        std::lock_guard<std::mutex> guard(sentLock);
        if (text == sent && !force) return;
        sent = text;
    }
    host_.emit("portmap", document);
}

void PortMap::save() {
    JSON::Value stored = JSON::Value::array();
    for (const auto& map : maps) stored.push(map->json());
    host_.settings()->set("portMaps", std::move(stored));
}

std::string PortMap::localText(const PmMap& map) {
    return map.protoText() + " " + map.bindIp + ":" + std::to_string(map.localPort);
}

std::string PortMap::targetText(const PmMap& map) {
    std::string name = Tunnels::cleanText(host_.account()->deviceField(map.device, "name"), kLogChars);
    if (name.empty()) name = map.device.substr(0, 8);
    return name + " 的 " + map.host + ":" + std::to_string(map.port);
}

// ---- Listeners ----

void PortMap::openListener(const std::shared_ptr<PmMap>& map, std::optional<int64_t> now) {
    // A stopped service holds no port: nothing would close it again.
    if (map->listening || !started) return;
    map->gen += 1;
    map->triedAt = now ? *now : Clock::ms();
    Opened opened = openSocket(map->proto, map->bindIp, map->localPort);
    if (!opened.tcp && !opened.udp) {
        const int error = opened.error;
        const std::string text = listenErrorText(error);
        if (text != map->error) {
            Log::write("[端口映射] 本机 " + localText(*map) + " 开不了：" + text + "（" + std::strerror(error) + "）");
        }
        map->error = text;
        dirty = true;
        return;
    }
    map->tcp = opened.tcp;
    map->udp = opened.udp;
    map->listening = true;
    map->error.clear();
    dirty = true;
    Log::write("[端口映射] 开始监听本机 " + localText(*map) + " → " + targetText(*map));
    const int64_t gen = map->gen;
    bool running = false;
    if (opened.tcp) {
        running = host_.workers().start("portmap-tcp", [this, map, gen, listener = opened.tcp](std::stop_token stop) {
            acceptLoop(stop, map, gen, listener);
        });
    } else {
        running = host_.workers().start("portmap-udp", [this, map, gen, socket = opened.udp](std::stop_token stop) {
            datagramLoop(stop, map, gen, socket);
        });
    }
    if (running) return;
    // Without its thread the port would accept connections nobody serves.
    closeListener(*map);
    map->error = "开不了这个端口";
    Log::write("[端口映射] 开不了 " + std::string(opened.tcp ? "portmap-tcp" : "portmap-udp") + " 线程");
}

void PortMap::closeListener(PmMap& map) {
    map.gen += 1;
    if (map.tcp || map.udp) {
        Log::write("[端口映射] 停了本机 " + localText(map));
        if (map.tcp) map.tcp->close();
        if (map.udp) map.udp->close();
    }
    map.tcp.reset();
    map.udp.reset();
    map.listening = false;
    dirty = true;
}

bool PortMap::retryDue(int64_t now) {
    std::lock_guard<std::mutex> guard(lock);
    if (!started) return false;
    for (const auto& map : maps) {
        if (map->on && !map->listening && now - map->triedAt >= retryMs) openListener(map, now);
    }
    return true;
}

void PortMap::tickLoop(const std::stop_token& stop) {
    int64_t last = 0;
    for (;;) {
        const int64_t deadline = last + kPublishMs;
        int64_t now = 0;
        for (;;) {
            if (!WorkerSet::pause(stop, kTickMs)) return;
            now = Clock::ms();
            if (!retryDue(now)) return;
            bool changed = false;
            {
                std::lock_guard<std::mutex> guard(lock);
                changed = dirty;
            }
            if (changed || now > deadline) break;
        }
        publish();
        last = now;
    }
}

void PortMap::acceptLoop(const std::stop_token& stop, const std::shared_ptr<PmMap>& map, int64_t gen,
                         const std::shared_ptr<TunListener>& listener) {
    const std::string id = map->id;
    auto& tunnels = *host_.tunnels();
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (map->gen != gen) break;
        }
        // The host is going: its stop closes the listener, nothing here is lost.
        if (stop.stop_requested()) return;
        int fd = -1;
        {
            std::lock_guard<std::mutex> guard(listener->lock);
            fd = listener->fd;
        }
        if (fd < 0) break;
        const int ready = pollSocket(fd, true, kWaitMs);
        std::unique_lock<std::mutex> held(listener->lock);
        if (listener->fd < 0) break;
        if (ready == 0) continue;
        if (ready < 0) {
            held.unlock();
            WorkerSet::pause(stop, kBackoffMs);
            continue;
        }
        Bytes address(128, 0);
        socklen_t length = socklen_t(address.size());
        const int accepted = ::accept4(listener->fd, reinterpret_cast<sockaddr*>(address.data()), &length, SOCK_CLOEXEC);
        if (accepted < 0) {
            const int error = errno;
            held.unlock();
            if (error == EMFILE || error == ENFILE) WorkerSet::pause(stop, kBackoffMs);
            continue;
        }
        setBlocking(accepted, true);
        auto client = std::make_shared<TcpSocket>(accepted, NetInfo::addressText(address));
        held.unlock();
        std::string target;
        int port = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (map->gen != gen) {
                client->close();
                break;
            }
            target = map->host;
            port = map->port;
        }
        client->setNoDelay(true);
        auto chan = tunnels.newChan(id, "tcp", target, port, map->stat);
        chan->tcp = client;
        tunnels.add(chan);
        startOpener(map, chan);
    }
    listenerEnded(map, gen);
}

void PortMap::datagramLoop(const std::stop_token& stop, const std::shared_ptr<PmMap>& map, int64_t gen,
                           const std::shared_ptr<TunUdp>& socket) {
    const std::string id = map->id;
    auto& tunnels = *host_.tunnels();
    Bytes datagram;
    Bytes from;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (map->gen != gen) break;
        }
        // The host is going: its stop closes the listener, nothing here is lost.
        if (stop.stop_requested()) return;
        const auto got = socket->receive(kWaitMs, datagram, from);
        if (got == TunUdp::Received::closed) break;
        if (got == TunUdp::Received::nothing) continue;
        std::string target;
        int port = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (map->gen != gen) break;
            target = map->host;
            port = map->port;
        }
        const std::string sender = TunNet::addressKey(from);
        if (tunnels.deliverDatagram(id, sender, datagram)) continue;
        if (tunnels.countTag(id) >= kSendersPerMap) {
            std::lock_guard<std::mutex> guard(lock);
            map->dropped += 1;
            continue;
        }
        auto chan = tunnels.newChan(id, "udp", target, port, map->stat);
        chan->udp = socket;
        chan->ownUdp = false;
        chan->udpAddr = from;
        chan->key = sender;
        tunnels.add(chan);
        tunnels.deliverDatagram(id, sender, std::move(datagram));
        datagram.clear();
        startOpener(map, chan);
    }
    listenerEnded(map, gen);
}

void PortMap::listenerEnded(const std::shared_ptr<PmMap>& map, int64_t gen) {
    std::lock_guard<std::mutex> guard(lock);
    if (map->gen != gen || !map->listening) return;
    if (map->tcp) map->tcp->close();
    if (map->udp) map->udp->close();
    map->tcp.reset();
    map->udp.reset();
    map->listening = false;
    map->error = "监听断了";
    map->triedAt = Clock::ms();
    dirty = true;
    Log::write("[端口映射] 本机 " + localText(*map) + " 的监听断了，稍后再试");
}

// ---- Channels ----

void PortMap::startOpener(const std::shared_ptr<PmMap>& map, const std::shared_ptr<TunChan>& chan) {
    if (host_.workers().start("portmap-open", [this, map, chan](std::stop_token stop) { runOpener(stop, map, chan); })) {
        return;
    }
    auto& tunnels = *host_.tunnels();
    bool wasLive = false;
    {
        std::lock_guard<std::mutex> guard(tunnels.lock);
        wasLive = tunnels.closeLocked(*chan, "连接断了", false);
    }
    if (wasLive) channelEnded(chan->tag, "连接断了");
    tunnels.releasePart(chan);
}

void PortMap::runOpener(const std::stop_token& stop, const std::shared_ptr<PmMap>& map,
                        const std::shared_ptr<TunChan>& chan) {
    std::string device;
    {
        std::lock_guard<std::mutex> guard(lock);
        device = map->device;
    }
    const std::string error = openChannel(device, chan, stop);
    std::lock_guard<std::mutex> guard(lock);
    if (error.empty()) {
        dirty = true;
        map->reported.clear();
        if (map->listening && !map->error.empty()) map->error.clear();
        return;
    }
    if (!map->on || std::find(maps.begin(), maps.end(), map) == maps.end()) return;
    // The channel's end has already put the text in `error`; the log compares with what it said last.
    if (error != map->reported) Log::write("[端口映射] 本机 " + localText(*map) + " → " + targetText(*map) + " 没连上：" + error);
    map->reported = error;
    if (map->listening) map->error = error;
    dirty = true;
}

std::string PortMap::openChannel(const std::string& device, const std::shared_ptr<TunChan>& chan,
                                 const std::stop_token& stop) {
    auto& tunnels = *host_.tunnels();
    std::string error;
    bool tellPeer = false;
    if (device.size() != 32) {
        error = "设备号不对";
    } else if (auto [session, why] = host_.tools()->connect(device, stop); !session) {
        error = Tunnels::cleanText(why, Tunnels::kReasonChars);
        if (error.empty()) error = "连不上对方";
    } else if (const auto caps = JSON::strings(session->welcome.get(), "caps");
               std::find(caps.begin(), caps.end(), "tunnel1") == caps.end()) {
        error = "对方的版本太老，先更新";
    } else {
        auto link = session->link.get();
        const uint32_t id = tunnels.allocateId();
        if (!tunnels.attach(chan, link, "v:" + device.substr(0, 8), id)) {
            error = "同时连接太多了（一台最多 64 条）";
        } else {
            const bool sent = link->sendJSON(Msg::tunnelOpen, JSON::Value::object({{"host", chan->host},
                                                                                  {"id", int64_t(id)},
                                                                                  {"port", chan->port},
                                                                                  {"proto", chan->proto}}));
            if (sent) {
                const auto reply = tunnels.waitReply(chan, link, kReplyMs);
                if (reply && JSON::bool_(*reply, "ok", false)) {
                    const bool running = tunnels.startChannel(chan);
                    // The opener's part ends here whether the pumps started or not.
                    tunnels.releasePart(chan);
                    return running ? "" : "连接断了";
                }
                if (reply) error = Tunnels::cleanText(JSON::string(*reply, "error", ""), Tunnels::kReasonChars);
            }
            if (error.empty()) {
                tellPeer = link->isAlive();
                error = tellPeer ? "对方没有回应" : "连接断了";
            }
        }
    }
    bool wasLive = false;
    std::shared_ptr<Link> owner;
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> guard(tunnels.lock);
        wasLive = tunnels.closeLocked(*chan, error, false);
        if (chan->hasOwner()) owner = chan->link;
        id = chan->id;
    }
    if (wasLive) {
        // The device may still open it after all: it learns the channel is gone.
        if (tellPeer && owner) TunNet::sendClose(owner.get(), id, error);
        channelEnded(chan->tag, error);
    }
    tunnels.releasePart(chan);
    return error;
}

void PortMap::channelEnded(const std::string& tag, const std::string& reason) {
    if (tag.empty()) return;
    std::lock_guard<std::mutex> guard(lock);
    dirty = true;
    if (reason.empty() || reason == "连接断了") return;
    if (auto map = findLocked(tag); map && map->listening) map->error = reason;
}

}  // namespace qxvell
