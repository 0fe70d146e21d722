#include "QXVellServices/ConnectionSet.h"

#include "QXVellCore/foundation/TcpSocket.h"

namespace qxvell::services {

std::string ConnectionSet::sourceOf(const std::string& peer) {
    const size_t colon = peer.rfind(':');
    if (colon == std::string::npos || (peer.starts_with('[') && peer.rfind(']') > colon)) return peer;
    return peer.substr(0, colon);
}

bool ConnectionSet::displaceOldestLocked(const std::string& source) {
    Connection* victim = nullptr;
    for (auto& c : connections_) {
        if (c.done || c.settled || c.displaced || (!source.empty() && c.source != source)) continue;
        // Silent so far, and nothing waiting to be read: the first to go.
        if (!c.heard && pollSocket(c.socket->fd(), true, 0) == 0) {
            victim = &c;
            break;
        }
        if (!victim) victim = &c;
    }
    if (!victim) return false;
    victim->displaced = true;
    victim->socket->close();
    ++displacedCount_;
    return true;
}

void ConnectionSet::start(const std::shared_ptr<TcpSocket>& socket, const std::string& name,
                          std::function<void(uint64_t)> serve) {
    std::list<Connection> ended;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            auto next = std::next(it);
            if (it->done) ended.splice(ended.end(), connections_, it);
            it = next;
        }
        const std::string source = sourceOf(socket->peer());
        size_t open = 0;
        size_t unsettledHere = 0;
        for (const auto& c : connections_) {
            if (c.displaced || c.done) continue;
            ++open;
            if (!c.settled && c.source == source) ++unsettledHere;
        }
        bool room = true;
        if (unsettledHere >= perSource_ && displaceOldestLocked(source)) --open;
        if (open >= max_) room = displaceOldestLocked("");
        if (!room) {
            socket->close();
        } else {
            Connection& c = connections_.emplace_back();
            c.id = nextId_++;
            c.socket = socket;
            c.source = source;
            const uint64_t id = c.id;
            c.thread = NamedThread(name, [this, id, serve = std::move(serve)] {
                serve(id);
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

void ConnectionSet::heard(uint64_t id) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& c : connections_) {
        if (c.id == id) c.heard = true;
    }
}

void ConnectionSet::settle(uint64_t id) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& c : connections_) {
        if (c.id == id) c.settled = true;
    }
}

size_t ConnectionSet::open() {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const auto& c : connections_) n += c.done || c.displaced ? 0 : 1;
    return n;
}

uint64_t ConnectionSet::displaced() {
    std::lock_guard<std::mutex> guard(lock_);
    return displacedCount_;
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
