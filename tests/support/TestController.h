#pragma once
// The controlling side of a host session, as a test drives it: dials (or is handed) a byte stream,
// writes the link hello of a session, then sends and receives link messages under the session's
// keys (send key controllerToAgent, receive key agentToController). It can acknowledge the video
// frames and draw batches it receives after a set delay, as a viewer's page would.
//
// As a viewer it also drives the whole road through the rendezvous service from a host of its
// own (`connectThrough`): the connect request, the key agreement, then a punched reliable-UDP
// connection on that host's endpoint or a relayed TCP connection, and the link hello.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QXVellCore/foundation/ByteStream.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/SessionKeys.h"
#include "support/PeerLink.h"

namespace qxvell {
class VellHost;
}

namespace qxvell::test {

class TestController {
public:
    struct RoadOptions {
        std::string mode = "view";
        std::string guest;    // a guest grant text; empty: a device of the same account
        std::string pairKey;  // empty: the account's pair key of the host
        bool p2p = true;      // try a punched connection when the service allows one
        bool relay = true;    // fall back to the relay when the service allows it
        int64_t punchMs = -1;  // negative: 5000 ms when the plan has work, else 3000 ms, as a viewer waits
    };
    struct Road {
        std::unique_ptr<TestController> controller;  // none when no stream came up
        std::string sid;
        std::string path;     // "p2p" or "relay"
        std::string failure;  // why there is no controller
        std::string why;      // why the direct attempt failed, also when the relay then carried the road
        JSON::Value reply;    // the service's answer to the connect
        SessionKeys keys;
        int64_t startedAt = 0;   // Clock::ms before the connect request
        int64_t answeredAt = 0;  // ... when the service's answer came
        int64_t punchedAt = 0;   // ... when the direct attempt ended (0: none was made)
        int64_t streamAt = 0;    // ... when the stream came up
    };
    // Connects `viewer`'s rendezvous component to the device `hostId` and says the link hello on
    // the first route that comes up.
    static Road connectThrough(VellHost& viewer, const std::string& hostId, const RoadOptions& options);

    // Keys for a session id, as both ends derive them from a fixed secret.
    static SessionKeys keysFor(const std::string& sid);
    // A TCP connection to 127.0.0.1:port; none when it cannot connect.
    static std::shared_ptr<ByteStream> dial(int port, int64_t timeoutMs = 5000);

    TestController(std::shared_ptr<ByteStream> stream, const SessionKeys& keys);
    ~TestController();
    TestController(const TestController&) = delete;
    TestController& operator=(const TestController&) = delete;

    // Writes Link::helloTag(sid), then starts reading link frames.
    bool hello(const std::string& sid);
    // Writes raw bytes on the stream (a hello of one's own making).
    bool writeRaw(ByteView bytes);
    bool send(uint8_t kind, ByteView body);
    bool sendJSON(uint8_t kind, const JSON::Value& value);
    std::optional<Link::Message> next(int64_t timeoutMs);
    // The next message of that kind; others before it are dropped.
    std::optional<Link::Message> nextOfKind(uint8_t kind, int64_t timeoutMs);
    // Acknowledge every video frame (kind 21) and draw batch (kind 121) this long after it came;
    // negative: never (the default).
    void acknowledgeAfter(int64_t delayMs);
    // True once the host ended the stream (or it was closed here).
    bool waitEnded(int64_t timeoutMs);
    void close();
    const std::shared_ptr<ByteStream>& stream() const { return stream_; }

private:
    void ackMain();

    std::shared_ptr<ByteStream> stream_;
    PeerLink link_;
    bool started_ = false;

    std::mutex mu_;
    std::condition_variable cv_;
    int64_t ackDelayMs_ = -1;
    std::deque<std::pair<int64_t, Link::Message>> acks_;  // (due, the message to send)
    bool stopping_ = false;
    NamedThread acker_;
};

}  // namespace qxvell::test
