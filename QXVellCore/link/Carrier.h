#pragma once
// The viewer's side of the native UDP carrier: over a link that runs on TCP, the peer host may
// ask the viewer to open a reliable-UDP connection to it (link kind 28, JSON with "op":
// "carrier"). The opened connection becomes the link's pending next stream, so that the peer's
// switch request can move the link onto it, and is handed to the session's ready callback.
//
// Threads: the session's receive thread calls handle(), one "native-carrier" thread runs each
// dial attempt, and the session's stop path calls stop(). The attempt number (epoch) lets a
// finishing dial see that it was overtaken without holding the lock while it connects.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

class Link;
class Rudp;
class RudpConn;

class Carrier : public std::enable_shared_from_this<Carrier> {
public:
    using Ready = std::function<void(const std::shared_ptr<RudpConn>&)>;

    static constexpr int64_t dialTimeoutMs = 3500;
    static constexpr int64_t drainSliceMs = 1000;
    static constexpr size_t drainChunk = 4096;
    static constexpr size_t whyLength = 120;  // characters of a failure text sent back

    // None when the link does not run on a TCP socket or its peer text has no ":". Without an
    // endpoint the carrier opens one of its own (dual-stack, else IPv4) and closes it on stop.
    // A mode other than "auto", "tcp", "mix" or "udp" becomes "auto".
    static std::shared_ptr<Carrier> init(std::shared_ptr<Link> link, std::shared_ptr<Rudp> udp, std::string want,
                                         Ready ready);
    ~Carrier();
    Carrier(const Carrier&) = delete;
    Carrier& operator=(const Carrier&) = delete;

    // Sends the offer: the wanted mode, and the endpoint's port unless the mode is "tcp".
    void offer();
    // One kind-28 body from the peer; anything that is not a carrier message is ignored.
    void handle(ByteView body);
    // The body of one "native-carrier" thread.
    void dial(int port, const std::string& conv, uint64_t attempt);
    // Ends every attempt, closes the open connection and an endpoint of our own.
    void stop();

    const std::string& host() const { return host_; }
    const std::string& want() const { return want_; }
    bool ownedUDP() const { return ownedUDP_; }
    const std::shared_ptr<Rudp>& udp() const { return udp_; }
    std::shared_ptr<RudpConn> conn();

    // "host:port", the host in brackets when it holds a ":".
    static std::string dialAddress(std::string_view host, int port);
    // The host part of a TCP peer text: before its last ":", brackets trimmed; none without ":".
    static std::optional<std::string> hostOfPeer(std::string_view peer);
    // The first `n` characters (code points) of UTF-8 text.
    static std::string firstChars(std::string_view text, size_t n);

private:
    Carrier(std::shared_ptr<Link> link, std::shared_ptr<Rudp> udp, bool owned, std::string host, std::string want,
            Ready ready);
    bool currentLocked(uint64_t attempt) const;
    void drain(const std::shared_ptr<RudpConn>& conn, uint64_t attempt);

    const std::shared_ptr<Link> link_;
    const std::shared_ptr<Rudp> udp_;
    const bool ownedUDP_;
    const std::string host_;
    const std::string want_;
    mutable std::mutex lock_;
    uint64_t epoch_ = 0;                // under lock_
    bool ended_ = false;                // under lock_
    std::shared_ptr<RudpConn> conn_;    // under lock_
    const Ready ready_;
};

}  // namespace qxvell
