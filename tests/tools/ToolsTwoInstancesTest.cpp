// Remote browsing between two instances of the program: A's page asks through its router, A's
// viewer opens the file session through the rendezvous service on loopback, and B's agent answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/viewer/Viewer.h"
#include "support/ForeignHost.h"
#include "support/TwoInstances.h"
#include "support/WaitFor.h"

namespace qxvell {
namespace {

namespace fs = std::filesystem;
using Obj = JSON::Value;

using test::waitFor;

class ToolsTwoInstancesTest : public ::testing::Test {
protected:
    void SetUp() override {
        pair = std::make_unique<test::TwoInstances>();
        ASSERT_TRUE(pair->startSignedIn()) << pair->error();
        ASSERT_TRUE(pair->waitReady()) << pair->error();
        bId = pair->b().deviceId;
    }
    void TearDown() override {
        // The hosts (and the sessions they run) end before a scripted host they may be talking to.
        pair.reset();
        foreign.reset();
        Log::resetForTesting();
    }

    // The body of the page's request through A's router, parsed.
    JSON::Value ask(const std::string& path, const JSON::Value& body) {
        auto promise = std::make_shared<std::promise<JSON::Value>>();
        auto future = promise->get_future();
        pair->hostA().router()->handle(
            Obj::object({{"method", "POST"}, {"path", path}, {"body", JSON::text(body)}, {"windowId", "main"}}),
            [promise](JSON::Value reply) { promise->set_value(std::move(reply)); });
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "no reply to " << path;
            return {};
        }
        const JSON::Value reply = future.get();
        EXPECT_EQ(JSON::int_(reply, "status", 0), 200);
        return JSON::parseText(JSON::string(reply, "body", "")).value_or(JSON::Value());
    }
    // B's sessions for a viewer (any mode) that are not closed.
    std::vector<std::shared_ptr<AgentSession>> bSessions() {
        auto& agent = *pair->hostB().agent();
        std::lock_guard<std::mutex> guard(agent.lock);
        std::vector<std::shared_ptr<AgentSession>> open;
        for (const auto& s : agent.sessions) {
            if (s->state != AgentSession::State::closed) open.push_back(s);
        }
        return open;
    }

    std::unique_ptr<test::TwoInstances> pair;
    std::unique_ptr<test::ForeignHost> foreign;
    std::string bId;
};

TEST_F(ToolsTwoInstancesTest, TwoBrowseRequestsAtOnceShareOneFileSession) {
    const JSON::Value volume =
        Obj::object({{"path", "/media/x"}, {"label", "U盘"}, {"type", "removable"}, {"free", 1}, {"total", 2}, {"ready", true}});
    pair->b().agentPlatform->configure([&](auto& a) { a.volumes = {volume}; });
    auto& tools = *pair->hostA().tools();
    const auto drives = [&] { return tools.request(bId, Msg::files, "fs1", Obj::object({{"op", "drives"}}), 30000); };
    auto first = std::async(std::launch::async, drives);
    auto second = std::async(std::launch::async, drives);
    const JSON::Value replies[] = {first.get(), second.get()};
    for (const auto& reply : replies) {
        EXPECT_EQ(JSON::string(reply, "op", ""), "drives") << reply;
        EXPECT_EQ(JSON::array(reply, "items"), Obj::array({volume})) << reply;
    }
    EXPECT_NE(JSON::int_(replies[0], "rid", 0), JSON::int_(replies[1], "rid", 0));
    EXPECT_EQ(pair->hostA().viewer()->heldFileSessions(), 1u);
    const auto sessions = bSessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]->mode, "file");
}

TEST_F(ToolsTwoInstancesTest, ThePagesBrowseRouteKeepsToItsOperationsAndReachesB) {
    struct Case {
        const char* name;
        JSON::Value body;
        const char* message;
    };
    const Case refused[] = {
        {"a pull", Obj::object({{"id", bId}, {"req", Obj::object({{"op", "pull"}, {"paths", Obj::array({"/"})}})}}),
         "不认识的操作"},
        {"no request", Obj::object({{"id", bId}}), "不认识的操作"},
        {"a request that is no object", Obj::object({{"id", bId}, {"req", "list"}}), "不认识的操作"},
        {"31 characters", Obj::object({{"id", bId.substr(1)}, {"req", Obj::object({{"op", "drives"}})}}), "设备号不对"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ask("/api/vell/fs", c.body), Obj::object({{"success", false}, {"message", c.message}}));
    }
    // Nothing was opened for them, let alone sent.
    EXPECT_EQ(pair->hostA().viewer()->slotCount(), 0u);
    EXPECT_TRUE(bSessions().empty());

    // A listing goes to B, and the page's own "rid" is not the one on the wire.
    test::TempDir dir;
    for (const char* name : {"b", "A", "c"}) fs::create_directory(dir / name);
    const JSON::Value listed = ask(
        "/api/vell/fs", Obj::object({{"id", bId}, {"req", Obj::object({{"op", "list"}, {"path", dir.path().string()}, {"rid", 999}})}}));
    EXPECT_EQ(JSON::string(listed, "path", ""), dir.path().string()) << listed;
    EXPECT_NE(JSON::int_(listed, "rid", 999), 999);
    std::vector<std::string> names;
    for (const auto& item : JSON::array(listed, "items").elements()) names.push_back(JSON::string(item, "name", ""));
    EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "c"}));
    EXPECT_EQ(bSessions().size(), 1u);
}

TEST_F(ToolsTwoInstancesTest, AHostWithoutBrowsingIsToldToUpdateAndSentNothing) {
    // A host of another make that offers quick launch but no browsing.
    foreign = std::make_unique<test::ForeignHost>(Obj::object({{"caps", Obj::array({"apps1"})}}));
    foreign->attach(*pair->hostA().viewer());
    EXPECT_EQ(ask("/api/vell/fs", Obj::object({{"id", bId}, {"req", Obj::object({{"op", "drives"}})}})),
              Obj::object({{"success", false}, {"message", "对方的版本太老，先更新"}}));
    ASSERT_EQ(foreign->connects(), 1);
    // A request it does offer follows on the same session; it is the first tool message there.
    auto answer = std::async(std::launch::async, [&] {
        return pair->hostA().tools()->request(bId, Msg::apps, "apps1", Obj::object({{"op", "list"}}), 30000);
    });
    std::optional<Link::Message> m;
    while ((m = foreign->next(10000)) && m->kind != Msg::apps) EXPECT_NE(m->kind, Msg::files);
    ASSERT_TRUE(m) << "the quick-launch request never came";
    const JSON::Value request = JSON::parseObject(m->body).value_or(JSON::Value());
    EXPECT_EQ(JSON::string(request, "op", ""), "list");
    foreign->sendJSON(Msg::apps, Obj::object({{"rid", JSON::int_(request, "rid", 0)}, {"items", Obj::array()}}));
    EXPECT_EQ(JSON::array(answer.get(), "items"), Obj::array());
    EXPECT_EQ(foreign->connects(), 1);
}

TEST_F(ToolsTwoInstancesTest, BsLinkDroppingDuringAWaitEndsItAtOnce) {
    auto& tools = *pair->hostA().tools();
    // An operation B does not know gets no answer: the request waits its full 90 s.
    auto answer = std::async(std::launch::async, [&] {
        return tools.request(bId, Msg::files, "fs1", Obj::object({{"op", "nothing"}}), 90000);
    });
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> guard(tools.lock);
        return !tools.waits.empty();
    }));
    std::shared_ptr<AgentSession> served;
    ASSERT_TRUE(waitFor([&] {
        const auto sessions = bSessions();
        if (sessions.size() == 1 && sessions[0]->state == AgentSession::State::live) served = sessions[0];
        return served != nullptr;
    }));
    std::shared_ptr<Link> link;
    {
        std::lock_guard<std::mutex> guard(pair->hostB().agent()->lock);
        link = served->link;
    }
    ASSERT_TRUE(link);
    const int64_t dropped = Clock::ms();
    link->close();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const int64_t delay = Clock::ms() - dropped;
    EXPECT_EQ(answer.get(), Obj::object({{"success", false}, {"message", "连接断了"}}));
    // The figure is reported, not held to: the machine is shared.
    RecordProperty("dropToAnswerMs", std::to_string(delay));
    std::printf("[ measured ] B's link dropped; A's request answered after %lld ms\n", static_cast<long long>(delay));
    // The dead connection is not reused: the next request opens a fresh one.
    const JSON::Value drives = tools.request(bId, Msg::files, "fs1", Obj::object({{"op", "drives"}}), 30000);
    EXPECT_EQ(JSON::string(drives, "op", ""), "drives") << drives;
}

}  // namespace
}  // namespace qxvell
