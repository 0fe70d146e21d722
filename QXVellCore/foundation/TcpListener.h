#pragma once
// A listening TCP socket whose accept waits no longer than its time-out.
#include <cstdint>
#include <memory>

#include "QXVellCore/foundation/Locked.h"
#include "QXVellCore/foundation/TcpSocket.h"

namespace qxvell {

class TcpListener {
public:
    TcpListener(int fd, int port);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // IPv4 on 127.0.0.1 (loopbackOnly) or 0.0.0.0; port 0 asks for any free port. Backlog 64.
    static std::shared_ptr<TcpListener> listenIPv4(int port, bool loopbackOnly);
    // The IPv6 any-address, accepting IPv4 clients too (as IPv4-mapped addresses).
    static std::shared_ptr<TcpListener> listenDualStack(int port);
    // Dual-stack when it can be had and loopback only is not asked, otherwise IPv4.
    static std::shared_ptr<TcpListener> listen(int port, bool loopbackOnly);

    // The peer text of an accepted socket is NetInfo::addressText of the remote address.
    // On failure `error`, when given, receives the system's error number (0 for a time-out or a
    // closed listener).
    std::shared_ptr<TcpSocket> accept(int64_t timeoutMs, int* error = nullptr);
    void close();
    bool isClosed() const;
    int port() const { return port_; }
    int fd() const { return fd_; }

private:
    const int fd_;
    const int port_;
    Locked<bool> closed_;
};

// The pacing of an accept loop. When the process or the system is out of descriptors (or of
// kernel memory) accept fails at once while the connection stays queued, so a loop that simply
// retried would spin a core; it pauses instead, a little longer each time up to kMaxPauseMs, and
// goes on at full speed as soon as an accept succeeds again.
class AcceptBackoff {
public:
    static constexpr int64_t kFirstPauseMs = 5;
    static constexpr int64_t kMaxPauseMs = 100;

    // True for the errors that mean "out of resources" rather than a failed connection.
    static bool isExhaustion(int error);

    // Reports one accept: `error` is 0 for success or a time-out, else the system's error number.
    // Returns how long the loop pauses before its next accept (0 for no pause).
    int64_t next(int error);
    // True once per episode: on the first exhausted accept after a success.
    bool episodeBegan() const { return began_; }
    bool exhausted() const { return pauseMs_ > 0; }

private:
    int64_t pauseMs_ = 0;
    bool began_ = false;
};

}  // namespace qxvell
