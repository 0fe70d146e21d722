#pragma once
// The encrypted message link every session runs on, over any ByteStream.
//
// A frame is a 4-byte big-endian length L and an AES-256-GCM sealed box of L bytes (ciphertext,
// then the 16-byte tag). The plaintext is one kind byte (Msg.h) and the message. Each direction
// has its own key and a 64-bit counter that gives the nonce: four zero bytes, then the counter
// big-endian, starting at 0. Every failure closes the link; a closed link stays closed.
//
// Threads: any number of senders; exactly one receiver. Senders hold sendLock() for a whole
// seal-and-write, so frames never interleave and nonce order equals wire order. Lock order:
// sendLock may be held while the small value locks (stream, next stream, alive flag, datagram
// counter) are taken, never the reverse; close() takes no send lock, so it can always wake a
// sender or receiver blocked on the stream.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "QXVellCore/foundation/ByteStream.h"
#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/Locked.h"
#include "QXVellCore/link/SessionKeys.h"

namespace qxvell {

class Cipher;
class TcpSocket;

namespace JSON {
class Value;
}

class Link {
public:
    // Fixed labels of the key derivations, the same on both sides.
    static constexpr std::string_view carrierLabel = "qxvell-carrier-v1";
    static constexpr std::string_view datagramLabel = "qxvell-dgram-v1";
    static constexpr std::string_view controllerToAgentLabel = "c2a";
    static constexpr std::string_view agentToControllerLabel = "a2c";
    static constexpr std::string_view peerToPeerLabel = "p2p";

    // TCP socket options a link sets on its stream. The receive buffer is left to the kernel:
    // on Linux a fixed SO_RCVBUF switches off its autotuning, and a link over a long wire then
    // moves no more than that buffer per round trip, whatever its channels' windows allow.
    static constexpr int tcpSendBuffer = 1048576;

    struct Message {
        uint8_t kind = 0;
        Bytes body;
    };

    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // A live link over the stream. `kind` names the path ("lan", "p2p", "relay"). A key that is
    // not 32 bytes leaves that direction without a cipher: sends (or receives) then fail. On a
    // TcpSocket the link switches Nagle off and sets the socket buffers.
    static std::shared_ptr<Link> init(std::shared_ptr<ByteStream> stream, std::string kind, ByteView sendKey,
                                      ByteView receiveKey);
    // The same for a stream whose type is known: the TCP form always sets the socket options,
    // the other two never do.
    static std::shared_ptr<Link> initOnTcpSocket(std::shared_ptr<TcpSocket> socket, std::string kind, ByteView sendKey,
                                                 ByteView receiveKey);
    // For a reliable-UDP connection (any ByteStream that is not a TCP socket).
    static std::shared_ptr<Link> initOnRudpConn(std::shared_ptr<ByteStream> conn, std::string kind, ByteView sendKey,
                                                ByteView receiveKey);
    static std::shared_ptr<Link> initOnClosedStream(std::shared_ptr<ByteStream> stream, std::string kind,
                                                    ByteView sendKey, ByteView receiveKey);
    // The dead placeholder a session holds until its real link exists.
    static std::shared_ptr<Link> closed();

    // True when the frame was written. False at once, with nothing written and the link left
    // alive, when 1 + header + body exceeds Msg::maxPlaintext.
    bool send(uint8_t kind, ByteView header, ByteView body);
    // For a caller that already holds sendLock(); it must check the size limit itself.
    bool sendLocked(uint8_t kind, ByteView header, ByteView body);
    bool sendText(uint8_t kind, std::string_view text);
    bool sendJSON(uint8_t kind, const JSON::Value& value);
    std::mutex& sendLock() { return sendLock_; }
    // Held by a reader that drains the pending next stream on the side. A switch takes it before
    // answering, so no such read is under way once the peer may write link frames there. Taken
    // before sendLock, never after it.
    std::mutex& switchGate() { return switchGate_; }

    // The next message, or none when the link is or becomes dead. One receiver thread per link;
    // each of the two reads of a frame waits at most Msg::receiveTimeoutMs. A kind-29 request
    // is answered and acted on here and never returned.
    std::optional<Message> receive();
    // The same with each of the two reads of a frame waiting at most timeoutMs.
    std::optional<Message> receive(int64_t timeoutMs);

    bool isAlive() const;
    // Marks the link dead, closes the stream and closes and forgets the pending next stream.
    // Any thread, any number of times.
    void close();
    // Makes `stream` the pending next stream (nullptr clears it); a stream pending before is let
    // go without being closed.
    void setNextStream(std::shared_ptr<ByteStream> stream);
    std::shared_ptr<ByteStream> currentStream() const;
    std::shared_ptr<ByteStream> nextStream() const;

    const std::string& kind() const { return kind_; }
    // Key material of the native UDP carrier: HMAC of the send key under carrierLabel.
    const Bytes& carrierKey() const { return carrierKey_; }
    // Bytes written and read, length prefixes included.
    int64_t sentBytes() const { return sentBytes_.load(std::memory_order_relaxed); }
    int64_t recvBytes() const { return recvBytes_.load(std::memory_order_relaxed); }

    // Sealed datagrams: an 8-byte big-endian counter, then the payload sealed under the datagram
    // key of the direction (HMAC of the link key under datagramLabel) with the counter's nonce.
    // Sealing may run on any thread; none when this link has no datagram key.
    std::optional<Bytes> sealDatagram(ByteView payload);
    // None unless the datagram is longer than 24 bytes and authentic. Keeps no replay state.
    std::optional<Bytes> openDatagram(ByteView datagram) const;
    bool hasDatagramSendKey() const { return dgramSendCipher_ != nullptr; }
    uint64_t datagramCounter() const { return dgramCounter_.get(); }

    // The session keys from the pre-shared secret (64 hex digits), the 32-byte agreement key and
    // the session id (16 hex digits); none when any of them has the wrong size.
    static std::optional<SessionKeys> deriveSessionKeys(std::string_view preSharedHex, ByteView agreementKey,
                                                        std::string_view sessionIdHex);
    // The 8-byte hello a viewer writes first on a new stream: "QXV1" and the first 8 hex digits
    // of the session id as 4 bytes (four zero bytes when they are not hexadecimal).
    static Bytes helloTag(std::string_view sessionIdHex);
    // The options a link gives a TCP stream: no delay, the send buffer above.
    static void tuneTcp(TcpSocket& socket);

private:
    Link(std::shared_ptr<ByteStream> stream, std::string kind, ByteView sendKey, ByteView receiveKey);

    Locked<std::shared_ptr<ByteStream>> streamValue_;
    Locked<std::shared_ptr<ByteStream>> nextStream_;
    Bytes carrierKey_;
    const std::string kind_;
    std::shared_ptr<Cipher> sendCipher_;
    std::shared_ptr<Cipher> recvCipher_;
    std::mutex sendLock_;
    std::mutex switchGate_;
    uint64_t sendCounter_ = 0;  // under sendLock_
    Bytes sendBuffer_;          // under sendLock_: the frame being built, kept for the next one
    uint64_t recvCounter_ = 0;  // receiver thread only
    Locked<bool> aliveFlag_{true};
    std::atomic<int64_t> sentBytes_{0};
    std::atomic<int64_t> recvBytes_{0};
    std::shared_ptr<Cipher> dgramSendCipher_;
    std::shared_ptr<Cipher> dgramRecvCipher_;
    Locked<uint64_t> dgramCounter_{0};
};

}  // namespace qxvell
