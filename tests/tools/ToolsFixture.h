#pragma once
// A host with its agent (AgentFixture) for the remote tools, and what the tools' tests share:
// environment variables set for one test, live file sessions of a test controller, and bare
// view sessions with a live in-memory link for the viewer side.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/viewer/ViewSession.h"
#include "agent/AgentFixture.h"
#include "support/MemoryStream.h"

namespace qxvell::test {

// Sets (or with none, unsets) an environment variable until the end of the scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

class ToolsFixture : public AgentFixture {
protected:
    static constexpr const char* kPeer = "0123456789abcdef0123456789abcdef";

    Tools& tools() { return *host->tools(); }

    // A live session of `mode` with a controller that has said hello.
    TestController& liveSession(const std::string& sid, const std::string& mode = "file") {
        agent().running = true;
        session = addPending(sid, kPeer, mode);
        return live(session);
    }

    // The reply of kind 53 to a request, none when none came in `timeoutMs`.
    std::optional<JSON::Value> ask(TestController& c, const JSON::Value& request, int64_t timeoutMs = 10000) {
        if (!c.sendJSON(Msg::files, request)) return std::nullopt;
        auto reply = c.nextOfKind(Msg::files, timeoutMs);
        if (!reply) return std::nullopt;
        return JSON::parseObject(reply->body);
    }

    // A view or file session of the viewer side with a live link over memory; the far end of the
    // link's stream stays in `far`.
    std::shared_ptr<ViewSession> viewSession(const std::string& mode = "file") {
        auto [near, other] = MemoryStream::pair();
        far.push_back(other);
        auto s = std::make_shared<ViewSession>();
        s->peer = kPeer;
        s->mode = mode;
        s->wanted = true;
        s->state = ViewSession::State::live;
        const Bytes key(32, 7);
        s->link = Link::init(near, "relay", key, key);
        return s;
    }

    std::shared_ptr<AgentSession> session;
    std::vector<std::shared_ptr<MemoryStream>> far;
};

}  // namespace qxvell::test
