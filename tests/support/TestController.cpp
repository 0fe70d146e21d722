#include "support/TestController.h"

#include <chrono>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/foundation/Ecdh.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/transport/Rudp.h"

namespace qxvell::test {

SessionKeys TestController::keysFor(const std::string& sid) {
    const std::string secret(64, 'a');
    const Bytes agreement = Hash::sha256(Bytes{1, 2, 3});
    std::string id = sid.substr(0, 16);
    while (id.size() < 16) id += '0';
    if (auto keys = Link::deriveSessionKeys(secret, agreement, id)) return *keys;
    // An id that is not hexadecimal: keys from its digest, still the same on both ends.
    const Bytes digest = Hash::sha256(Bytes(sid.begin(), sid.end()));
    return {Hash::hmacLabel(digest, "c2a"), Hash::hmacLabel(digest, "a2c"), Hash::hmacLabel(digest, "p2p")};
}

std::shared_ptr<ByteStream> TestController::dial(int port, int64_t timeoutMs) {
    return TcpSocket::connect("127.0.0.1", port, timeoutMs);
}

TestController::Road TestController::connectThrough(VellHost& viewer, const std::string& hostId,
                                                   const RoadOptions& options) {
    Road road;
    road.sid = Hex::encodeData(Random::bytes(8));
    road.startedAt = Clock::ms();
    const auto ecdh = Ecdh::create();
    auto& rendezvous = *viewer.rendezvous();
    road.reply = rendezvous.connect(hostId, road.sid, Hex::encodeData(ecdh->publicKey()), options.mode, options.guest, false);
    road.answeredAt = Clock::ms();
    if (JSON::string(road.reply, "t", "") != "connect_ok") {
        road.failure = JSON::string(road.reply, "reason", "") + "/" + JSON::string(road.reply, "detail", "");
        return road;
    }
    const std::string pairKey =
        options.pairKey.empty() ? viewer.account()->deviceField(hostId, "pair_key") : options.pairKey;
    const auto hostKey = Hex::decode(JSON::string(road.reply, "pub", ""));
    const auto shared = hostKey ? ecdh->sharedKey(*hostKey) : std::nullopt;
    const auto keys = shared ? Link::deriveSessionKeys(pairKey, *shared, road.sid) : std::nullopt;
    if (!keys) {
        road.failure = "keys";
        rendezvous.send(JSON::Value::object({{"t", "close"}, {"sid", road.sid}}));
        return road;
    }
    road.keys = *keys;

    const std::string net = JSON::string(road.reply, "net", "");
    std::shared_ptr<ByteStream> stream;
    if (options.p2p && net != "relay") {
        std::shared_ptr<Rudp> endpoint;
        {
            std::lock_guard<std::mutex> guard(rendezvous.lock);
            endpoint = rendezvous.udp;
        }
        if (endpoint) {
            const RudpPlan plan = RudpPlan::parse(Rendezvous::peerAddresses(road.reply, endpoint->dual()),
                                                  JSON::dict(road.reply, "punch"));
            const int64_t wait = options.punchMs >= 0 ? options.punchMs : RudpPlan::hasWork(plan) ? 5000 : 3000;
            const RudpResult result = endpoint->connect(road.sid, keys->peerToPeer, plan, wait);
            road.punchedAt = Clock::ms();
            if (result.ok()) {
                stream = result.connected;
                road.path = "p2p";
            } else {
                road.failure = "p2p: " + result.failed;
                road.why = result.failed;
            }
        } else {
            road.failure = "p2p: no endpoint";
        }
    }
    if (!stream && options.relay && net != "p2p") {
        if (auto socket = rendezvous.openRelay(road.sid, road.reply)) {
            stream = socket;
            road.path = "relay";
        } else {
            road.failure += road.failure.empty() ? "relay" : ", relay";
        }
    }
    if (!stream) return road;
    road.streamAt = Clock::ms();
    road.failure.clear();
    road.controller = std::make_unique<TestController>(stream, *keys);
    if (!road.controller->hello(road.sid)) {
        road.failure = "hello";
        road.controller.reset();
    }
    return road;
}

TestController::TestController(std::shared_ptr<ByteStream> stream, const SessionKeys& keys)
    : stream_(stream), link_(std::move(stream), keys.controllerToAgent, keys.agentToController) {
    link_.setHandler([this](const Link::Message& m) {
        std::lock_guard<std::mutex> g(mu_);
        if (ackDelayMs_ < 0) return false;
        Link::Message ack;
        if (m.kind == Msg::video && m.body.size() >= 10) {
            ack.kind = Msg::frameAck;
            Data::appendU32BE(ack.body, Data::readU32BE(m.body, 6));
        } else if (m.kind == Msg::drawBatch && m.body.size() >= 4) {
            ack.kind = Msg::drawAck;
            Data::appendU32BE(ack.body, Data::readU32BE(m.body, 0));
        } else {
            return false;
        }
        acks_.emplace_back(Clock::ms() + ackDelayMs_, std::move(ack));
        cv_.notify_all();
        return false;  // the test still sees the frame
    });
    acker_ = NamedThread("test-acker", [this] { ackMain(); });
}

TestController::~TestController() {
    {
        std::lock_guard<std::mutex> g(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    acker_.join();
    link_.close();
}

bool TestController::hello(const std::string& sid) {
    if (!stream_ || !stream_->write(Link::helloTag(sid))) return false;
    if (!started_) {
        started_ = true;
        link_.start();
    }
    return true;
}

bool TestController::writeRaw(ByteView bytes) { return stream_ && stream_->write(bytes); }

bool TestController::send(uint8_t kind, ByteView body) { return link_.send(kind, body); }

bool TestController::sendJSON(uint8_t kind, const JSON::Value& value) { return link_.send(kind, JSON::encode(value)); }

std::optional<Link::Message> TestController::next(int64_t timeoutMs) { return link_.next(timeoutMs); }

std::optional<Link::Message> TestController::nextOfKind(uint8_t kind, int64_t timeoutMs) {
    const int64_t due = Clock::ms() + timeoutMs;
    for (;;) {
        const int64_t left = due - Clock::ms();
        if (left <= 0) return std::nullopt;
        auto m = link_.next(left);
        if (!m) return std::nullopt;
        if (m->kind == kind) return m;
    }
}

void TestController::acknowledgeAfter(int64_t delayMs) {
    std::lock_guard<std::mutex> g(mu_);
    ackDelayMs_ = delayMs;
}

bool TestController::waitEnded(int64_t timeoutMs) {
    const int64_t due = Clock::ms() + timeoutMs;
    while (Clock::ms() < due) {
        if (link_.ended() || (stream_ && stream_->isClosed())) return true;
        if (!started_) {
            // Nobody reads yet: a read shows whether the host closed the stream.
            auto some = stream_->readSome(1, 100);
            if (!some) return true;
            continue;
        }
        sleepMs(10);
    }
    return false;
}

void TestController::close() { link_.close(); }

void TestController::ackMain() {
    std::unique_lock<std::mutex> g(mu_);
    while (!stopping_) {
        if (acks_.empty()) {
            cv_.wait_for(g, std::chrono::milliseconds(200));
            continue;
        }
        const int64_t wait = acks_.front().first - Clock::ms();
        if (wait > 0) {
            cv_.wait_for(g, std::chrono::milliseconds(wait));
            continue;
        }
        Link::Message ack = std::move(acks_.front().second);
        acks_.pop_front();
        g.unlock();
        link_.send(ack.kind, ack.body);
        g.lock();
    }
}

}  // namespace qxvell::test
