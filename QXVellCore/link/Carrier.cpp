#include "QXVellCore/link/Carrier.h"

#include <utility>

#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/transport/Rudp.h"
#include "QXVellCore/transport/RudpConn.h"
#include "QXVellCore/transport/RudpPlan.h"

namespace qxvell {

namespace {

std::shared_ptr<Rudp> ownEndpoint() {
    for (const bool dual : {true, false}) {
        if (auto fd = Rudp::openSocket(dual, 0, true)) {
            if (auto udp = Rudp::init(*fd, dual)) return udp;
        }
    }
    return nullptr;
}

std::string knownMode(std::string want) {
    if (want == "auto" || want == "tcp" || want == "mix" || want == "udp") return want;
    return "auto";
}

JSON::Value carrierMessage() { return JSON::Value::object({{"op", "carrier"}}); }

}  // namespace

std::optional<std::string> Carrier::hostOfPeer(std::string_view peer) {
    const size_t colon = peer.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = peer.substr(0, colon);
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    return std::string(host);
}

std::string Carrier::dialAddress(std::string_view host, int port) {
    std::string out;
    if (host.find(':') != std::string_view::npos) {
        out = "[" + std::string(host) + "]";
    } else {
        out = std::string(host);
    }
    return out + ":" + std::to_string(port);
}

std::string Carrier::firstChars(std::string_view text, size_t n) {
    size_t i = 0;
    for (size_t count = 0; i < text.size() && count < n; ++count) {
        ++i;
        while (i < text.size() && (uint8_t(text[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(text.substr(0, i));
}

std::shared_ptr<Carrier> Carrier::init(std::shared_ptr<Link> link, std::shared_ptr<Rudp> udp, std::string want,
                                       Ready ready) {
    if (!link) return nullptr;
    auto* tcp = dynamic_cast<TcpSocket*>(link->currentStream().get());
    if (!tcp) return nullptr;
    auto host = hostOfPeer(tcp->peer());
    if (!host) return nullptr;
    const bool owned = udp == nullptr;
    if (owned) udp = ownEndpoint();
    if (!udp) return nullptr;
    return std::shared_ptr<Carrier>(new Carrier(std::move(link), std::move(udp), owned, std::move(*host),
                                                knownMode(std::move(want)), std::move(ready)));
}

Carrier::Carrier(std::shared_ptr<Link> link, std::shared_ptr<Rudp> udp, bool owned, std::string host, std::string want,
                 Ready ready)
    : link_(std::move(link)),
      udp_(std::move(udp)),
      ownedUDP_(owned),
      host_(std::move(host)),
      want_(std::move(want)),
      ready_(std::move(ready)) {}

Carrier::~Carrier() {
    if (ownedUDP_) udp_->close();
}

std::shared_ptr<RudpConn> Carrier::conn() {
    std::lock_guard<std::mutex> guard(lock_);
    return conn_;
}

void Carrier::offer() {
    JSON::Value message = carrierMessage();
    message.set("want", want_);
    if (want_ != "tcp") message.set("port", udp_->localPort());
    link_->sendJSON(Msg::carrier, message);
}

void Carrier::handle(ByteView body) {
    if (body.empty()) return;
    const auto object = JSON::parseObject(body);
    if (!object || JSON::string(*object, "op", "") != "carrier") return;

    if (JSON::has(*object, "ping")) {
        JSON::Value answer = carrierMessage();
        answer.set("pong", *JSON::value(*object, "ping"));
        if (auto open = conn()) {
            uint64_t dup = 0;
            {
                std::lock_guard<std::mutex> guard(open->mu);
                dup = open->dupPkts;
            }
            answer.set("dup", dup);
        }
        link_->sendJSON(Msg::carrier, answer);
        return;
    }

    if (JSON::value(*object, "udp")) {
        std::shared_ptr<RudpConn> dropped;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (conn_ && std::shared_ptr<ByteStream>(conn_) == link_->currentStream()) return;
            ++epoch_;
            dropped = std::exchange(conn_, nullptr);
        }
        if (dropped) {
            link_->setNextStream(nullptr);
            dropped->close();
        }
        return;
    }

    const std::string conv = JSON::string(*object, "conv", "");
    const int64_t port = JSON::int_(*object, "port", 0);
    if (conv.size() != 16 || !Hex::decode(conv) || port <= 0 || port >= 65536) return;
    uint64_t attempt = 0;
    std::shared_ptr<RudpConn> dropped;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (ended_) return;
        attempt = ++epoch_;
        dropped = std::exchange(conn_, nullptr);
    }
    link_->setNextStream(nullptr);
    if (dropped) dropped->close();
    std::weak_ptr<Carrier> weak = weak_from_this();
    startThread("native-carrier", [weak, port, conv, attempt] {
        if (auto self = weak.lock()) self->dial(int(port), conv, attempt);
    });
}

bool Carrier::currentLocked(uint64_t attempt) const { return !ended_ && epoch_ == attempt && link_->isAlive(); }

void Carrier::dial(int port, const std::string& conv, uint64_t attempt) {
    RudpPlan plan;
    plan.candidates = {dialAddress(host_, port)};
    plan.sprayMs = 2000;
    plan.passes = 1;
    const Bytes key = Hash::hmacLabel(link_->carrierKey(), conv);
    RudpResult result = udp_->connect(conv, key, plan, dialTimeoutMs);

    std::unique_lock<std::mutex> guard(lock_);
    const bool current = currentLocked(attempt);
    if (!result.ok()) {
        guard.unlock();
        if (!current) return;
        JSON::Value message = carrierMessage();
        message.set("conv", conv);
        message.set("udp", "fail");
        message.set("why", firstChars(result.failed, whyLength));
        link_->sendJSON(Msg::carrier, message);
        return;
    }
    if (!current) {
        guard.unlock();
        result.connected->close();
        return;
    }
    const std::shared_ptr<RudpConn> open = result.connected;
    conn_ = open;
    link_->setNextStream(open);
    guard.unlock();

    if (ready_) ready_(open);
    JSON::Value message = carrierMessage();
    message.set("conv", conv);
    message.set("udp", "up");
    link_->sendJSON(Msg::carrier, message);

    if (want_ != "udp") drain(open, attempt);
}

// Bytes that arrive on the connection before the link moves onto it belong to nobody. Once the
// link runs on it every byte is the link's, so the reader steps aside; the link's switch gate
// keeps a read from straddling the switch.
void Carrier::drain(const std::shared_ptr<RudpConn>& open, uint64_t attempt) {
    const std::shared_ptr<ByteStream> asStream = open;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!currentLocked(attempt)) return;
        }
        std::lock_guard<std::mutex> gate(link_->switchGate());
        if (!link_->isAlive() || link_->currentStream() == asStream || open->isClosed()) return;
        if (!open->readSome(drainChunk, drainSliceMs)) return;
    }
}

void Carrier::stop() {
    std::shared_ptr<RudpConn> taken;
    {
        std::lock_guard<std::mutex> guard(lock_);
        ended_ = true;
        ++epoch_;
        taken = std::exchange(conn_, nullptr);
    }
    if (taken) taken->close();
    if (ownedUDP_) udp_->close();
}

}  // namespace qxvell
