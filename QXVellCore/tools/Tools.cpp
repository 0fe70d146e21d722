#include "QXVellCore/tools/Tools.h"

#include <algorithm>
#include <cstdlib>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/Pty.h"
#include "QXVellCore/tools/StagingFolder.h"
#include "QXVellCore/tunnels/Tunnels.h"
#include "QXVellCore/viewer/Viewer.h"

namespace qxvell {

namespace {

#ifdef QXVELL_DEV
std::string devEnv(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}
#endif

}  // namespace

std::optional<int64_t> Tools::parseIdleMs(const std::string& text) {
    const auto value = Data::parseDecimal(text);
    if (!value) return std::nullopt;
    return std::clamp<int64_t>(*value, kIdleMinMs, kIdleMaxMs);
}

Tools::Tools(VellHost& host) : host_(host) {
    host_.journal().add("Tools.init");
    bool clipOverride = false;
#ifdef QXVELL_DEV
    if (host_.config().dev) {
        if (auto value = parseIdleMs(devEnv("QXVELL_TOOLS_IDLE_MS"))) idle = *value;
        fakeRoot = devEnv("QXVELL_FAKE_FS");
        const std::string clipDir = devEnv("QXVELL_CLIP_DIR");
        if (!clipDir.empty()) {
            clipRoot = clipDir;
            clipOverride = true;
        }
    }
#endif
    if (!clipOverride) clipRoot = StagingFolder::defaultRoot();
}

Tools::~Tools() = default;

void Tools::start() {
    host_.journal().add("Tools.start");
    {
        std::lock_guard<std::mutex> guard(lock);
        if (running) return;
        running = true;
    }
    {
        std::lock_guard<std::mutex> guard(clipDirLock);
        sweepClipBatches("");
    }
    if (!host_.workers().start("tools-sweep", [this](std::stop_token stop) { sweep(stop); })) {
        Log::write("[文件] 开不了 tools-sweep 线程");
    }
}

void Tools::stop() {
    host_.journal().add("Tools.stop");
    std::vector<std::shared_ptr<AgentTools>> records;
    {
        std::lock_guard<std::mutex> guard(lock);
        running = false;
        records = agentStates;
    }
    for (auto& record : records) record->closeTerms("");
}

void Tools::emit(const std::string& name, const JSON::Value& payload) {
    host_.platform()->emit(name, payload);
    std::lock_guard<std::mutex> guard(lock);
    recentEvents.emplace_back(name, payload);
    if (recentEvents.size() > kRecentEvents) {
        recentEvents.erase(recentEvents.begin(), recentEvents.end() - ptrdiff_t(kRecentEvents));
    }
}

// Only the tools write an agent session's toolState, so what it holds is an AgentTools.
std::shared_ptr<AgentTools> Tools::agentState(AgentSession& session) {
    std::lock_guard<std::mutex> guard(lock);
    if (session.toolState) return std::static_pointer_cast<AgentTools>(session.toolState);
    auto record = std::make_shared<AgentTools>();
    session.toolState = record;
    agentStates.push_back(record);
    return record;
}

Tools::AgentUse Tools::agentUse(AgentSession& session) {
    std::shared_ptr<AgentTools> record;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (session.toolState) record = std::static_pointer_cast<AgentTools>(session.toolState);
    }
    AgentUse use;
    if (!record) return use;
    std::lock_guard<std::mutex> guard(record->lock);
    use.terminals = int64_t(record->terms.size());
    use.transfer = record->serving || Clock::ms() - record->fileAt.load() < kFileQuietMs;
    return use;
}

void Tools::agentSessionEnded(AgentSession& session) {
    host_.journal().add("Tools.agentSessionEnded");
    std::shared_ptr<Link> link;
    {
        std::lock_guard<std::mutex> guard(host_.agent()->lock);
        link = session.link;
    }
    host_.tunnels()->closeOwnedBy(link.get(), "连接断了");
    std::shared_ptr<AgentTools> record;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!session.toolState) return;
        record = std::static_pointer_cast<AgentTools>(session.toolState);
        std::erase(agentStates, record);
    }
    {
        std::lock_guard<std::mutex> guard(record->rx.lock);
        record->rx.discard();
    }
    std::shared_ptr<FileJob> job;
    {
        std::lock_guard<std::mutex> guard(record->lock);
        record->ended = true;
        job = record->pullJob;
    }
    if (job) {
        std::lock_guard<std::mutex> guard(job->lock);
        job->canceled = true;
    }
    record->closeTerms("");
}

void AgentTools::closeTerms(const std::string& reason) {
    std::vector<std::shared_ptr<AgentTerm>> list;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto& [id, term] : terms) {
            term->closeWhy = reason;
            list.push_back(term);
        }
        if (reason.empty()) terms.clear();
    }
    // Closing returns at once; the shell is hung up and reaped by the terminal itself.
    for (auto& term : list) {
        if (term->pty) term->pty->close();
    }
}

}  // namespace qxvell
