#pragma once
// The connection threads of one listening service: a thread per accepted connection, a cap on how
// many run at once, ended ones joined by the next start, and every one closed and joined by the
// owner's stop. Shared by the account API and the rendezvous service.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "QXVellCore/foundation/Thread.h"

namespace qxvell {
class TcpSocket;
}  // namespace qxvell

namespace qxvell::services {

class ConnectionSet {
public:
    explicit ConnectionSet(size_t max) : max_(max) {}
    ConnectionSet(const ConnectionSet&) = delete;
    ConnectionSet& operator=(const ConnectionSet&) = delete;
    ~ConnectionSet() { closeAndJoin(); }

    // Joins connections that ended, then runs serve on a thread of its own named `name`. The
    // socket is closed instead when the set is full or no thread can be had.
    void start(const std::shared_ptr<TcpSocket>& socket, const std::string& name, std::function<void()> serve);

    // Closes every socket and waits for every thread. The owner has ended its accept loop first,
    // so nothing starts meanwhile; the set can be used again afterwards.
    void closeAndJoin();

private:
    struct Connection {
        uint64_t id = 0;
        std::shared_ptr<TcpSocket> socket;
        NamedThread thread;
        bool done = false;
    };

    const size_t max_;
    std::mutex lock_;
    std::list<Connection> connections_;
    uint64_t nextId_ = 1;
};

}  // namespace qxvell::services
