#include "QXVellCore/viewer/ViewSession.h"

#include <algorithm>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/link/Carrier.h"
#include "QXVellCore/link/DgramRx.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/transport/Rudp.h"
#include "QXVellCore/transport/RudpConn.h"

namespace qxvell {

namespace {

bool lists(const std::vector<std::string>& caps, const std::string& capability) {
    return std::find(caps.begin(), caps.end(), capability) != caps.end();
}

}  // namespace

ViewSession::~ViewSession() { running = false; }

bool ViewSession::peerHas(const std::string& capability) const {
    return lists(JSON::strings(welcome.get(), "caps"), capability);
}

JSON::Value ViewSession::wireConfig() const {
    JSON::Value request = config.get();
    if (!request.isObject()) request = JSON::Value::object();
    if (dgramWire.get()) {
        request.set("dgram", true);
    } else {
        request.erase("dgram");
    }
    return request;
}

void ViewSession::startCarrier(std::shared_ptr<Rudp> udp, const std::vector<std::string>& ownCaps, std::string want) {
    const std::shared_ptr<Link> current = link.get();
    if (!current || !current->isAlive() || current->kind() != "lan") return;
    if (!lists(ownCaps, "carrier1") || !peerHas("carrier1")) return;
    // The callback holds the session and the link weakly: the carrier lives inside the session.
    std::weak_ptr<ViewSession> weakSession = weak_from_this();
    std::weak_ptr<Link> weakLink = current;
    auto made = Carrier::init(current, std::move(udp), std::move(want),
                              [weakSession, weakLink](const std::shared_ptr<RudpConn>& conn) {
                                  auto self = weakSession.lock();
                                  auto onLink = weakLink.lock();
                                  if (self && onLink) self->carrierReady(onLink, conn);
                              });
    if (!made) return;
    carrier = made;
    made->offer();
}

void ViewSession::carrierReady(const std::shared_ptr<Link>& onLink, const std::shared_ptr<RudpConn>& conn) {
    if (!running.load() || link.get() != onLink || !onLink->isAlive() || !peerHas("dgram1")) return;
    {
        // Checked again under the lock that endLink clears the receiver under, after closing the
        // link: a link that ended meanwhile gets no receiver left behind.
        std::lock_guard<std::mutex> guard(dgramLock);
        if (!onLink->isAlive()) return;
        dgram = std::make_shared<DgramRx>();
    }
    dgramWire.set(true);
    dgramAckConn.set(conn);
    onLink->sendJSON(Msg::streamConfig, wireConfig());
    // The run loop does not wait for this thread: it ends when the carrier's connection closes,
    // which stopping the carrier does.
    auto self = shared_from_this();
    startThread("carrier-dgram", [self, onLink, conn] { self->runDatagrams(onLink, conn); });
}

bool ViewSession::startPunchedDatagrams(bool allowDgram) {
    const std::shared_ptr<Link> current = link.get();
    if (!allowDgram || mode != "view" || !current || current->kind() != "p2p" || !peerHas("dgram1")) return false;
    auto conn = std::dynamic_pointer_cast<RudpConn>(current->currentStream());
    if (!conn || conn->datagramMax() <= 0) return false;
    auto rx = std::make_shared<DgramRx>();
    {
        std::lock_guard<std::mutex> guard(dgramLock);
        dgram = rx;
        dgramStats.set(rx->statsDictionary());
    }
    dgramWire.set(true);
    dgramAckConn.set(conn);
    viewDgram_ = NamedThread("view-dgram", [this, current, conn] { runDatagrams(current, conn); });
    return true;
}

void ViewSession::runDatagrams(const std::shared_ptr<Link>& onLink, const std::shared_ptr<RudpConn>& conn) {
    std::shared_ptr<DgramRx> rx;
    {
        std::lock_guard<std::mutex> guard(dgramLock);
        rx = dgram;
    }
    if (rx) {
        DgramRx::LoopIO io = DgramRx::connIO(conn, onLink, [this] { return running.load(); });
        io.deliver = [this](uint8_t kind, const Bytes& body) { deliverMedia(kind, body); };
        io.storeStats = [this](const JSON::Value& stats) { dgramStats.set(stats); };
        rx->receiveLoop(dgramLock, io);
    }
    dgramAckConn.withLock([&](std::shared_ptr<RudpConn>& held) {
        if (held != conn) return;
        held = nullptr;
        dgramWire.set(false);
    });
}

// Called under dgramLock by the receive loop, so datagram and link media keep one order.
void ViewSession::deliverMedia(uint8_t kind, const Bytes& body) {
    if (kind == Msg::video) {
        videoFrames.fetch_add(1);
        videoBytes.fetch_add(int64_t(body.size()) + 1);
    }
    if (mediaSink) {
        mediaSink->media(kind, body);
    } else if (forward) {
        forward(slot, kind, body);
    }
}

bool ViewSession::takeLinkMessage(uint8_t kind, const Bytes& body) {
    switch (kind) {
        case Msg::carrier:
            if (auto current = carrier.get()) current->handle(body);
            return false;
        case Msg::video:
        case Msg::cursor:
        case Msg::audio:
        case Msg::drawBatch:
        case Msg::drawVideo: {
            std::lock_guard<std::mutex> guard(dgramLock);
            return !dgram || dgram->noteLinkMessage(kind, body, Clock::ms());
        }
        default: return true;
    }
}

void ViewSession::endLink() {
    if (auto stopped = carrier.exchange(nullptr)) stopped->stop();
    if (auto current = link.get()) current->close();
    viewDgram_.join();
    {
        std::lock_guard<std::mutex> guard(dgramLock);
        dgram = nullptr;
    }
    dgramStats.set(JSON::Value());
    dgramAckConn.set(nullptr);
    dgramWire.set(false);
}

}  // namespace qxvell
