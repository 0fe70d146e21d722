#pragma once
// Two instances signed in to one account; A's viewer records what its sessions hand to the page.
#include <map>
#include <optional>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/viewer/SendQueue.h"
#include "viewer/ConnectRoadFixture.h"

namespace qxvell::test {

// The page's side of A: every media message in order, and when the first of each kind came.
struct PageRecorder : ViewSession::MediaSink {
    void media(uint8_t kind, const Bytes& body) override {
        std::lock_guard<std::mutex> guard(lock);
        got.emplace_back(kind, body);
        firstAt.emplace(kind, Clock::ms());
    }
    std::optional<int64_t> firstOf(uint8_t kind) {
        std::lock_guard<std::mutex> guard(lock);
        const auto it = firstAt.find(kind);
        return it == firstAt.end() ? std::nullopt : std::optional<int64_t>(it->second);
    }
    size_t count(uint8_t kind) {
        std::lock_guard<std::mutex> guard(lock);
        return size_t(std::count_if(got.begin(), got.end(), [&](const auto& m) { return m.first == kind; }));
    }
    std::vector<Bytes> bodies(uint8_t kind) {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Bytes> out;
        for (const auto& m : got) {
            if (m.first == kind) out.push_back(m.second);
        }
        return out;
    }
    std::mutex lock;
    std::vector<std::pair<uint8_t, Bytes>> got;
    std::map<uint8_t, int64_t> firstAt;
};

class ViewRunTest : public ConnectRoadTest {
protected:
    void SetUp() override {
        ConnectRoadTest::SetUp();
        viewerA().testSink.set(sink);
    }
    std::shared_ptr<ViewSession> openB(const JSON::Value& config) {
        const JSON::Value reply = viewerA().open(pair->b().deviceId, config);
        auto session = viewerA().sessionAt(JSON::int_(reply, "slot", -1));
        if (session) waitFor([&] { return session->state == ViewSession::State::live; });
        return session;
    }
    // B's live session of that mode.
    std::shared_ptr<AgentSession> sessionOfB(const std::string& mode) {
        Agent& agent = *pair->hostB().agent();
        std::lock_guard<std::mutex> guard(agent.lock);
        for (const auto& s : agent.sessions) {
            if (s->state == AgentSession::State::live && s->mode == mode) return s;
        }
        return nullptr;
    }
    // Closes B's end of its live session of that mode; false when there was none.
    bool breakB(const std::string& mode) {
        auto s = sessionOfB(mode);
        if (!s) return false;
        std::shared_ptr<Link> link;
        {
            std::lock_guard<std::mutex> guard(pair->hostB().agent()->lock);
            link = s->link;
        }
        if (link) link->close();
        return bool(link);
    }
    std::shared_ptr<PageRecorder> sink = std::make_shared<PageRecorder>();
};

}  // namespace qxvell::test
