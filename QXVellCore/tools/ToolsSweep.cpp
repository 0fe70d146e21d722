// Housekeeping of the tools, once a second: idle and dead tool connections, terminals and waits
// of dead sessions, host terminals once terminals are switched off; and the staging folder's
// old batches.
#include <unistd.h>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/tools/StagingFolder.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/viewer/Viewer.h"

namespace qxvell {

namespace {

constexpr int64_t kSweepEveryMs = 1000;

bool isLive(ViewSession& session) {
    if (!session.wanted || session.state != ViewSession::State::live) return false;
    auto link = session.link.get();
    return link && link->isAlive();
}

}  // namespace

void Tools::sweep(const std::stop_token& stop) {
    while (WorkerSet::pause(stop, kSweepEveryMs)) {
        if (!sweepPass()) return;
    }
}

bool Tools::sweepPass() {
    std::vector<std::shared_ptr<ViewSession>> toClose;
    std::vector<std::shared_ptr<ToolTerm>> dead;
    std::vector<std::shared_ptr<AgentTools>> records;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!running) return false;
        const int64_t now = Clock::ms();
        for (auto& conn : conns) {
            if (conn->opening || !conn->session) continue;
            if (!isLive(*conn->session)) {
                conn->session = nullptr;
                continue;
            }
            if (now - conn->usedAt <= idle || inUse(*conn->session)) continue;
            toClose.push_back(std::move(conn->session));
            conn->session = nullptr;
        }
        std::erase_if(terms, [&](const std::shared_ptr<ToolTerm>& term) {
            if (term->session && isLive(*term->session)) return false;
            dead.push_back(term);
            return true;
        });
        for (auto& wait : waits) {
            if (!isLive(*wait->session)) wait->done.release();
        }
        records = agentStates;
    }
    for (auto& session : toClose) {
        {
            std::lock_guard<std::recursive_mutex> guard(host_.viewer()->lock);
            session->wanted = false;
        }
        if (auto link = session->link.get()) link->close();
    }
    for (auto& term : dead) {
        host_.platform()->emitToWindow(term->window, "term-exit",
                                       JSON::Value::object({{"tid", term->tid}, {"code", -1}, {"error", "连接断了"}}));
    }
    if (!host_.settings()->bool_("allowTerminal", true)) {
        for (auto& record : records) {
            bool open = false;
            {
                std::lock_guard<std::mutex> guard(record->lock);
                for (auto& [id, term] : record->terms) open = open || term->closeWhy.empty();
            }
            if (open) record->closeTerms("对方关掉了远程终端");
        }
    }
    // Tunnel channels and uploads end without telling the tools: the viewer list catches up here.
    host_.agent()->publishIfUseChanged();
    return true;
}

void Tools::sweepClipBatches(const std::string& keepId) {
    const int dir = StagingFolder::open(clipRoot, false);
    if (dir < 0) return;
    StagingFolder::sweep(dir, keepId, keepId.empty() ? 3 : 2);
    ::close(dir);
}

bool Tools::makeClipRoot() {
    const int dir = StagingFolder::open(clipRoot, true);
    if (dir < 0) return false;
    ::close(dir);
    return true;
}

}  // namespace qxvell
