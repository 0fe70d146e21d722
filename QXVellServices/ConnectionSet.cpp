#include "QXVellServices/ConnectionSet.h"

#include "QXVellCore/foundation/TcpSocket.h"

namespace qxvell::services {

void ConnectionSet::start(const std::shared_ptr<TcpSocket>& socket, const std::string& name,
                          std::function<void()> serve) {
    std::list<Connection> ended;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            auto next = std::next(it);
            if (it->done) ended.splice(ended.end(), connections_, it);
            it = next;
        }
        if (connections_.size() >= max_) {
            socket->close();
        } else {
            Connection& c = connections_.emplace_back();
            c.id = nextId_++;
            c.socket = socket;
            const uint64_t id = c.id;
            c.thread = NamedThread(name, [this, id, serve = std::move(serve)] {
                serve();
                std::lock_guard<std::mutex> inner(lock_);
                for (auto& entry : connections_) {
                    if (entry.id == id) entry.done = true;
                }
            });
            if (!c.thread.joinable()) {
                // No thread for it: the client sees the connection close.
                socket->close();
                connections_.pop_back();
            }
        }
    }
    // Joined outside the lock: an ending thread takes the lock to mark itself done.
    for (auto& c : ended) c.thread.join();
}

void ConnectionSet::closeAndJoin() {
    std::list<Connection> all;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& c : connections_) c.socket->close();
        all.splice(all.end(), connections_);
    }
    for (auto& c : all) c.thread.join();
}

}  // namespace qxvell::services
