#pragma once
// The controlling side of a host session, as a test drives it: dials (or is handed) a byte stream,
// writes the link hello of a session, then sends and receives link messages under the session's
// keys (send key controllerToAgent, receive key agentToController). It can acknowledge the video
// frames and draw batches it receives after a set delay, as a viewer's page would.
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

namespace qxvell::test {

class TestController {
public:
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
