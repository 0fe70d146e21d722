#pragma once
// The sockets under the tunnels: a port mapping's listening TCP socket and its UDP socket, a
// controlled-side channel's UDP socket connected to its target, and the stateless helpers that
// dial targets and word failures. Listening is IPv4 only; dialling follows the resolver (IPv4
// first). Every failure is a result and leaves no socket open.
//
// The two socket objects guard their descriptor with their own lock: read `fd` only under
// `lock`; closing takes `lock`, closes and leaves -1, which tells every loop to stop using it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

class Link;
class TcpSocket;

class TunListener {
public:
    struct Opened {
        std::shared_ptr<TunListener> listener;
        int error = 0;  // errno when there is no listener
    };

    explicit TunListener(int fd) : fd(fd) {}
    ~TunListener();
    TunListener(const TunListener&) = delete;
    TunListener& operator=(const TunListener&) = delete;

    // A non-blocking IPv4 listener on `bind` (dotted IPv4 only, else EADDRNOTAVAIL) and `port`,
    // with SO_REUSEADDR so a mapping can listen again at once after it closed.
    static Opened open(const std::string& bind, int port);
    void close();

    std::mutex lock;
    int fd = -1;  // under lock
};

class TunUdp {
public:
    static constexpr size_t kBufferBytes = 65536;
    static constexpr int kSocketBuffer = 1048576;

    struct Opened {
        std::shared_ptr<TunUdp> socket;
        int error = 0;  // errno when there is no socket
    };

    explicit TunUdp(int fd) : fd(fd), buffer(kBufferBytes, 0) {}
    ~TunUdp();
    TunUdp(const TunUdp&) = delete;
    TunUdp& operator=(const TunUdp&) = delete;

    // A non-blocking IPv4 datagram socket bound to `bind` (dotted IPv4 only) and `port`.
    static Opened bind(const std::string& bind, int port);
    // A non-blocking datagram socket connected to the socket address in `address`; none on failure.
    static std::shared_ptr<TunUdp> connect(ByteView address);
    // Shuts the socket down both ways and closes it; later calls do nothing.
    void close();

    enum class Received { datagram, nothing, closed };
    // One datagram and its sender's address, waiting up to ms.
    Received receive(int64_t ms, Bytes& datagram, Bytes& from);
    // One datagram on the connected socket; true when all of it went.
    bool send(ByteView datagram);
    bool sendTo(ByteView datagram, ByteView address);

    std::mutex lock;
    int fd = -1;   // under lock
    Bytes buffer;  // the receiver's, one datagram at a time
};

namespace TunNet {

inline constexpr int kMaxHostBytes = 253;
// Past this a dial that failed for an unlisted reason reads as a time-out.
inline constexpr int64_t kSlowDialMs = 7700;

struct TcpDial {
    std::shared_ptr<TcpSocket> socket;
    std::string error;  // empty on success
};
struct UdpDial {
    std::shared_ptr<TunUdp> socket;
    std::string error;  // empty on success
};

// ASCII case changes and the text without leading and trailing white space and line breaks, as
// requests and stored mappings are read.
std::string lower(std::string text);
std::string upper(std::string text);
std::string trimmed(const std::string& text);

// 1..253 bytes of ASCII letters, digits, "-", ".", ":" and "_": names and bare IPv6 literals.
bool validHost(std::string_view host);
// Connects to the first address of host that answers within the budget (IPv4 first). The socket
// is blocking, without Nagle, and named "host:port"; otherwise the reason in the peer's words.
TcpDial dialTcp(const std::string& host, int port, int64_t budgetMs);
// A datagram socket connected to the first address of host ("localhost" means 127.0.0.1).
UdpDial dialUdp(const std::string& host, int port);
// Why a connect to host:port failed, for the controller.
std::string connectErrorText(int error, const std::string& host, int port, int64_t elapsedMs);
// "host:port" of a datagram sender; "[v6]:port" for IPv6; empty when it cannot be read.
std::string addressKey(ByteView address);
// Tells the peer that channel `id` ended (with `reason` when not empty). Nothing without a link
// or with id 0; a dead link just refuses.
void sendClose(Link* link, uint32_t id, const std::string& reason);

}  // namespace TunNet

}  // namespace qxvell
