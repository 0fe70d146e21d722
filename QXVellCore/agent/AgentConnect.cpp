// Connect requests from the rendezvous service and the admission of new sessions.
#include <algorithm>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"

namespace qxvell {

bool Agent::admit(const std::string& peer, const std::string& mode, const std::shared_ptr<AgentSession>& session) {
    const int64_t limit = std::max<int64_t>(int64_t(monitors().size()), 1) + 2;
    std::string note;
    bool refused = false;
    {
        // Counting and appending in one hold: two requests admitted side by side cannot both
        // take the last free place.
        std::lock_guard<std::mutex> guard(lock);
        size_t total = 0;
        int64_t same = 0;
        for (const auto& s : sessions) {
            if (s->state == AgentSession::State::closed) continue;
            ++total;
            if (mode == "view" && s->mode == "view" && s->peer == peer) ++same;
        }
        if (total >= kSessionsMax) {
            note = "[被控] 会话满了（" + std::to_string(total) + " 条），拒绝";
            refused = true;
        } else if (mode == "view" && same >= limit) {
            const std::string reason = evictStaleLocked(peer, Clock::ms());
            if (reason.empty()) {
                note = "[被控] 同一台控制端看画面的会话太多了（已经 " + std::to_string(same) + " 条，屏数 + 2 = " +
                       std::to_string(limit) + "），拒绝";
                refused = true;
            } else {
                note = "[被控] 同一台控制端看画面的会话满了（" + std::to_string(same) + " 条），收掉一条" + reason +
                       "的旧会话，收下新的";
            }
        }
        if (!refused && session) {
            std::erase_if(sessions, [](const auto& s) { return s->state == AgentSession::State::closed; });
            sessions.push_back(session);
        }
    }
    if (!note.empty()) Log::write(note);
    return refused;
}

std::string Agent::evictStale(const std::string& peer) {
    std::lock_guard<std::mutex> guard(lock);
    return evictStaleLocked(peer, Clock::ms());
}

std::string Agent::evictStaleLocked(const std::string& peer, int64_t now) {
    std::shared_ptr<AgentSession> chosen;
    for (const auto& s : sessions) {
        if (s->state != AgentSession::State::live || s->mode != "view" || s->peer != peer) continue;
        if (now - s->createdAt < kStaleMs || now - s->heardAt.load() < kStaleMs) continue;
        if (!chosen || s->heardAt.load() < chosen->heardAt.load()) chosen = s;
    }
    if (!chosen) return "";
    // Closed at once, not only when its serve loop has torn it down: the place is the new
    // session's now, and a second request must not evict the same session again.
    chosen->link->close();
    chosen->state = AgentSession::State::closed;
    return "收不到对方消息";
}

void Agent::reject(const std::string& sid, const std::string& reason) {
    host.rendezvous()->send(JSON::Value::object({{"t", "reject"}, {"sid", sid}, {"reason", reason}}));
}

}  // namespace qxvell
