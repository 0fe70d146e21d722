#pragma once
// One WebSocket connection of the loopback server after its opening handshake. Outgoing data are
// single unmasked binary frames; incoming frames must be masked and follow the protocol strictly
// (anything it forbids closes with 1002, a text message that is not UTF-8 with 1007); messages may
// be fragmented; pings are answered, pongs ignored, a close frame ends the connection.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

class TcpSocket;
class MediaWriter;

// What the unfinished received messages of a group of connections (one server's) hold together.
// Each connection's first kFreeBytes of a message are its own; only bytes beyond them are counted
// here, so that a small message of the page always goes through while big ones share the bound.
class WebSocketBudget {
public:
    static constexpr size_t kFreeBytes = 65536;
    explicit WebSocketBudget(size_t max) : max_(max) {}
    // False, taking nothing, when `bytes` more would pass the bound.
    bool take(size_t bytes);
    void give(size_t bytes) { held_.fetch_sub(bytes); }
    size_t held() const { return held_.load(); }
    void setMax(size_t max) { max_.store(max); }

private:
    std::atomic<size_t> max_;
    std::atomic<size_t> held_{0};
};

class WebSocketConn : public std::enable_shared_from_this<WebSocketConn> {
public:
    // Bytes that must follow the head of a frame within this time, and the wait for the next frame
    // of a message that is still open.
    static constexpr int64_t kFrameTimeoutMs = 15000;
    static constexpr int64_t kMediaWriteMs = 250;
    // The most one received message may hold, all its fragments together; a page that sends more
    // gets the close code 1009 (message too big) and the connection ends.
    static constexpr size_t kMaxMessageBytes = 16 * 1048576;
    static constexpr uint16_t kCloseTooBig = 1009;
    static constexpr uint16_t kCloseProtocol = 1002;
    static constexpr uint16_t kCloseBadData = 1007;

    // Takes the upgraded socket; `buffered` are bytes that already arrived after the handshake.
    // With a budget, an unfinished message that would pass it ends the connection (1009) too.
    static std::shared_ptr<WebSocketConn> create(std::shared_ptr<TcpSocket> socket, Bytes buffered = {},
                                                 std::shared_ptr<WebSocketBudget> budget = nullptr);
    ~WebSocketConn();
    WebSocketConn(const WebSocketConn&) = delete;
    WebSocketConn& operator=(const WebSocketConn&) = delete;

    // One binary frame; true when every byte was written. A failed write closes the connection.
    bool sendBinary(ByteView payload, int64_t deadlineMs);
    bool send(ByteView payload);
    // One control frame with a 250 ms deadline, at most 125 payload bytes.
    void sendControl(uint8_t opcode, ByteView payload);

    // One whole message; empty bytes when no message began within timeoutMs (only for waits
    // below the frame time-out, with no message open); none once the connection has ended.
    // One reader at a time.
    std::optional<Bytes> receive(int64_t timeoutMs);

    // Stops the media writer without its abort action and shuts the socket down; no close frame.
    void close();
    bool isClosed() const;
    // The writer's give-up action: logs and closes.
    void abortMedia();

    const std::shared_ptr<MediaWriter>& mediaWriter() const { return mediaWriter_; }
    const std::shared_ptr<TcpSocket>& socket() const { return conn_; }

private:
    WebSocketConn(std::shared_ptr<TcpSocket> socket, Bytes buffered, std::shared_ptr<WebSocketBudget> budget);
    // Sends a close frame with the code and closes.
    void refuse(uint16_t code);
    // The head and the payload of one frame in one gathered write, under sendLock_.
    bool writeFrame(ByteView head, ByteView payload, std::optional<int64_t> deadlineMs);
    // Reader side, on the receiving thread only.
    enum class Fill { data, timeout, ended };
    Fill fill(size_t want, int64_t timeoutMs);
    // Appends `count` payload bytes to `out`, growing it only as they arrive.
    // With `charged`, the bytes of `out` beyond the free allowance are charged to the budget
    // as they arrive (`charged` counts them); false also when the budget is spent.
    bool take(size_t count, int64_t timeoutMs, Bytes& out, size_t* charged = nullptr);

    const std::shared_ptr<TcpSocket> conn_;
    const std::shared_ptr<WebSocketBudget> budget_;
    bool overBudget_ = false;  // the last take stopped at the budget
    std::mutex sendLock_;
    std::shared_ptr<MediaWriter> mediaWriter_;
    Bytes inbox_;       // received and not yet parsed
    size_t inboxAt_ = 0;
};

}  // namespace qxvell
