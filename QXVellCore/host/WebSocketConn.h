#pragma once
// One WebSocket connection of the loopback server after its opening handshake. Outgoing data are
// single unmasked binary frames; incoming messages may be masked or not and fragmented; pings are
// answered, pongs ignored, a close frame ends the connection.
#include <memory>
#include <mutex>
#include <optional>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

class TcpSocket;
class MediaWriter;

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

    // Takes the upgraded socket; `buffered` are bytes that already arrived after the handshake.
    static std::shared_ptr<WebSocketConn> create(std::shared_ptr<TcpSocket> socket, Bytes buffered = {});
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
    WebSocketConn(std::shared_ptr<TcpSocket> socket, Bytes buffered);
    // The head and the payload of one frame in one gathered write, under sendLock_.
    bool writeFrame(ByteView head, ByteView payload, std::optional<int64_t> deadlineMs);
    // Reader side, on the receiving thread only.
    enum class Fill { data, timeout, ended };
    Fill fill(size_t want, int64_t timeoutMs);
    // Appends `count` payload bytes to `out`, growing it only as they arrive.
    bool take(size_t count, int64_t timeoutMs, Bytes& out);

    const std::shared_ptr<TcpSocket> conn_;
    std::mutex sendLock_;
    std::shared_ptr<MediaWriter> mediaWriter_;
    Bytes inbox_;       // received and not yet parsed
    size_t inboxAt_ = 0;
};

}  // namespace qxvell
