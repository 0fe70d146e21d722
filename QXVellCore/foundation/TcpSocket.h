#pragma once
// A connected TCP socket with a deadline on every blocking call, and the socket helpers the
// other socket wrappers share. Failures are values: false, none or an empty buffer.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "QXVellCore/foundation/ByteStream.h"
#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/Locked.h"

namespace qxvell {

// One system socket address structure (sockaddr_in or sockaddr_in6) as the resolver gave it.
using SocketAddress = Bytes;

enum class SocketKind { stream, datagram };

// Waits until `fd` is readable (forReading) or writable, or the time-out passes; a negative
// time-out waits without limit, a signal restarts the wait. 1 when ready, 0 on time-out,
// -1 when the wait failed or the descriptor is invalid.
int pollSocket(int fd, bool forReading, int64_t timeoutMs);

// The local port `fd` is bound to, 0 when it cannot be read.
int socketLocalPort(int fd);

// Sets or clears O_NONBLOCK; false when the flags cannot be read or changed.
bool setBlocking(int fd, bool blocking);

// Closes a descriptor that has not yet been handed to its owning object.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard();
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

class TcpSocket final : public ByteStream {
public:
    // Takes ownership of an already connected descriptor; it is closed on destruction.
    TcpSocket(int fd, std::string peer);
    ~TcpSocket() override;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Connects to the first address of `host` that answers before the deadline, IPv4 first.
    // "[::1]" is looked up without its brackets; the peer text keeps them.
    static std::shared_ptr<TcpSocket> connect(const std::string& host, int port, int64_t timeoutMs);
    // IPv4 addresses first, then IPv6, each in the resolver's order; empty when the look-up fails.
    static std::vector<SocketAddress> resolve(const std::string& host, int port, SocketKind kind);
    // AF_INET or AF_INET6 as stored in the structure; 0 for an empty buffer.
    static int addressFamily(ByteView address);

    bool write(ByteView bytes) override;
    // Like write, but bounded by the time-out.
    bool writeWithTimeout(ByteView bytes, int64_t timeoutMs);
    // The parts one after the other as one run of bytes, gathered by the system (a header and a
    // payload leave in one call without being joined first); without a time-out, or bounded by
    // one. Callers that must not interleave serialise their writes themselves.
    bool writeParts(std::span<const ByteView> parts);
    bool writePartsWithTimeout(std::span<const ByteView> parts, int64_t timeoutMs);
    std::optional<Bytes> readExact(size_t count, int64_t timeoutMs);
    // Reads straight into the caller's buffers, without an intermediate one.
    bool readExactlyInto(std::span<const MutableByteView> parts, int64_t timeoutMs) override;
    std::optional<Bytes> read(size_t maxCount, int64_t timeoutMs);
    void close() override;
    bool isClosed() const override;
    bool peerClosed() const override;

    std::optional<Bytes> readExactly(size_t count, int64_t timeoutMs) override { return readExact(count, timeoutMs); }
    std::optional<Bytes> readSome(size_t maxCount, int64_t timeoutMs) override { return read(maxCount, timeoutMs); }

    void setNoDelay(bool on);
    // SO_SNDBUF then SO_RCVBUF; failures are ignored.
    void setBufferSizes(int sendBytes, int receiveBytes);
    // SO_SNDBUF alone: the receive buffer stays the kernel's to size (a fixed one switches its
    // autotuning off). Failures are ignored.
    void setSendBuffer(int sendBytes);
    bool isIPv6() const;
    const std::string& peer() const { return peer_; }
    int fd() const { return fd_; }

private:
    const int fd_;
    Locked<bool> state_;  // closed flag
    const std::string peer_;
};

}  // namespace qxvell
