#pragma once
// One view or file session of the controlling side, as the host service, the app lock, the router
// and the datagram media path see it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Locked.h"

namespace qxvell {

class Link;
class Carrier;
class DgramRx;
class RudpConn;

class ViewSession {
public:
    enum class State { connecting, live, closed };

    // Receives delivered media instead of the WebSocket bridge when set.
    class MediaSink {
    public:
        virtual ~MediaSink() = default;
        virtual void media(uint8_t kind, const Bytes& body) = 0;
    };

    bool wanted = false;
    bool controlled = false;
    State state = State::connecting;
    std::string peer;
    std::string mode = "view";
    // Below 0 for a main session, 0 or more for an auxiliary screen session.
    int64_t aux = -1;
    std::shared_ptr<Link> link;

    std::shared_ptr<Carrier> carrier;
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
};

}  // namespace qxvell
