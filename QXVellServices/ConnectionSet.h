#pragma once
// The connection threads of one listening service: a thread per accepted connection, a cap on how
// many run at once, ended ones joined by the next start, and every one closed and joined by the
// owner's stop. Shared by the account API and the rendezvous service.
//
// A connection is "settled" once it has shown it is real work (a complete request, a valid ticket
// or relay proof). Until then it may be displaced: when one source holds too many unsettled
// connections, or the whole table is full, the oldest unsettled one (of that source, or of all)
// is closed to make room, never the newcomer; settled connections are never displaced. One that
// has never sent a byte goes before one that has: a device's request that waits for its thread
// is not taken for an idle connection. So idle or slow connections, however many and from
// wherever, cannot lock a device out.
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
    // At most `max` open connections, and at most `perSource` unsettled ones from one address.
    ConnectionSet(size_t max, size_t perSource) : max_(max), perSource_(perSource) {}
    ConnectionSet(const ConnectionSet&) = delete;
    ConnectionSet& operator=(const ConnectionSet&) = delete;
    ~ConnectionSet() { closeAndJoin(); }

    // Joins connections that ended, makes room if needed, then runs serve(id) on a thread of its
    // own named `name`. The socket is closed instead when no room can be made or no thread had.
    void start(const std::shared_ptr<TcpSocket>& socket, const std::string& name, std::function<void(uint64_t)> serve);

    // The connection `id` has sent its first bytes.
    void heard(uint64_t id);
    // The connection `id` does real work from now on: it is never displaced.
    void settle(uint64_t id);

    // Closes every socket and waits for every thread. The owner has ended its accept loop first,
    // so nothing starts meanwhile; the set can be used again afterwards.
    void closeAndJoin();

    // Open connections (not ended, not displaced), and those displaced so far.
    size_t open();
    uint64_t displaced();

    // The address part of a peer text ("1.2.3.4:5" -> "1.2.3.4", "[::1]:5" -> "[::1]").
    static std::string sourceOf(const std::string& peer);

private:
    struct Connection {
        uint64_t id = 0;
        std::shared_ptr<TcpSocket> socket;
        std::string source;
        NamedThread thread;
        bool done = false;
        bool heard = false;
        bool settled = false;
        bool displaced = false;
    };
    // Closes the oldest displaceable connection (of `source` when not empty); false when none.
    bool displaceOldestLocked(const std::string& source);

    const size_t max_;
    const size_t perSource_;
    std::mutex lock_;
    std::list<Connection> connections_;  // oldest first
    uint64_t nextId_ = 1;
    uint64_t displacedCount_ = 0;
};

}  // namespace qxvell::services
