#pragma once
// One view or file session of the controlling side, as the host service, the app lock, the router
// and the datagram media path see it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Locked.h"
#include "QXVellCore/foundation/Thread.h"

namespace qxvell {

class Link;
class Carrier;
class DgramRx;
class Rudp;
class RudpConn;

class ViewSession : public std::enable_shared_from_this<ViewSession> {
public:
    enum class State { connecting, live, closed };

    ViewSession() = default;
    // Stops a punched receive loop still running, then joins it.
    ~ViewSession();
    ViewSession(const ViewSession&) = delete;
    ViewSession& operator=(const ViewSession&) = delete;

    // Receives delivered media instead of the WebSocket bridge when set.
    class MediaSink {
    public:
        virtual ~MediaSink() = default;
        virtual void media(uint8_t kind, const Bytes& body) = 0;
    };

    bool wanted = false;
    // Stopped until the user acts (a LAN host that needs its code typed); under the viewer's lock.
    bool halted = false;
    bool controlled = false;
    State state = State::connecting;
    std::string peer;
    std::string mode = "view";
    // Below 0 for a main session, 0 or more for an auxiliary screen session.
    int64_t aux = -1;
    // Replaced and read by the session's run loop, its receive loop and the carrier's thread.
    LockedShared<Link> link;

    LockedShared<Carrier> carrier;
    std::shared_ptr<DgramRx> dgram;
    // Every call into dgram is made under this lock.
    std::mutex dgramLock;
    Locked<JSON::Value> dgramStats;
    Locked<bool> dgramWire{false};
    Locked<std::shared_ptr<RudpConn>> dgramAckConn;
    std::atomic<bool> running{false};
    int64_t slot = 0;
    std::atomic<int64_t> videoFrames{0};
    std::atomic<int64_t> videoBytes{0};
    std::shared_ptr<MediaSink> mediaSink;
    // The page's media channel when no sink is registered: the bridge's forward of (slot, kind,
    // body), set by the viewer.
    std::function<bool(int64_t slot, uint8_t kind, ByteView body)> forward;

    // The host's welcome document and the page's stream request.
    Locked<JSON::Value> welcome{JSON::Value::object()};
    Locked<JSON::Value> config{JSON::Value::object()};

    // ---- Datagram media and the native carrier of the current link ----

    // Whether the host's welcome lists the capability.
    bool peerHas(const std::string& capability) const;
    // The stream request as it goes on the link: "dgram" true while the datagram path is on.
    JSON::Value wireConfig() const;
    // On a live LAN-direct link, when this viewer and the host both list "carrier1": a carrier on
    // `udp` (none: the carrier opens its own endpoint), offered at once.
    void startCarrier(std::shared_ptr<Rudp> udp, const std::vector<std::string>& ownCaps, std::string want = "auto");
    // The carrier's ready callback: datagram media on the carrier's connection when the host
    // lists "dgram1" and `link` is still the session's live link.
    void carrierReady(const std::shared_ptr<Link>& link, const std::shared_ptr<RudpConn>& conn);
    // Datagram media on a punched link: a viewing session on a "p2p" link whose reliable-UDP
    // connection carries datagrams, with the host listing "dgram1". True when started.
    bool startPunchedDatagrams(bool allowDgram);
    // For the session's receive loop, before a link message is handled: kind 28 goes to the
    // carrier and no further; media kinds are reported to the datagram receiver, which may
    // judge them stale. False: do not deliver it.
    bool takeLinkMessage(uint8_t kind, const Bytes& body);
    // The end of a link: the carrier stopped and dropped, the link closed, the punched receive
    // loop joined and the datagram state cleared.
    void endLink();

private:
    void runDatagrams(const std::shared_ptr<Link>& link, const std::shared_ptr<RudpConn>& conn);
    void deliverMedia(uint8_t kind, const Bytes& body);
    NamedThread viewDgram_;
};

}  // namespace qxvell
