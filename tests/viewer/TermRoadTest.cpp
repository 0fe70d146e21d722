// Remote terminals between two instances signed in to one account: A opens shells on B over its
// tool connection, types into them and sees their output, their ends and B's refusals.
#include <cstdlib>
#include <future>

#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/foundation/Base64.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/tools/Tools.h"
#include "viewer/ConnectRoadFixture.h"

namespace qxvell {
namespace {

class TermRoadTest : public test::ConnectRoadTest {
protected:
    void SetUp() override {
        // The plain shell: a user's login profile may take its time.
        const char* old = std::getenv("SHELL");
        if (old) oldShell_ = old;
        ::setenv("SHELL", "/bin/sh", 1);
        ConnectRoadTest::SetUp();
    }
    void TearDown() override {
        ConnectRoadTest::TearDown();
        if (oldShell_) {
            ::setenv("SHELL", oldShell_->c_str(), 1);
        } else {
            ::unsetenv("SHELL");
        }
    }
    Tools& toolsA() { return *pair->hostA().tools(); }
    JSON::Value open(int64_t cols = 100, int64_t rows = 30) {
        std::promise<JSON::Value> answer;
        auto got = answer.get_future();
        toolsA().openTerm(pair->b().deviceId, [&](JSON::Value v) { answer.set_value(std::move(v)); }, "", "main", cols,
                          rows);
        return got.get();
    }
    bool type(const std::string& tid, const std::string& text) {
        const JSON::Value r = toolsA().handleTermInputRoute(tid, Base64::encode(Data::view(text)));
        return JSON::bool_(r, "success", false);
    }
    // The output of a terminal the page saw so far.
    std::string output(const std::string& tid) {
        std::string out;
        for (const auto& e : pair->a().platform->eventsNamed("term-data")) {
            if (JSON::string(e.payload, "tid", "") != tid) continue;
            auto bytes = Base64::decode(JSON::string(e.payload, "data", ""));
            if (bytes) out.append(bytes->begin(), bytes->end());
        }
        return out;
    }
    // Types `echo` lines until the shell answers: what is typed while it starts may be lost.
    bool ready(const std::string& tid) {
        for (int i = 0; i < 30; i++) {
            if (!type(tid, "echo RE''ADY\n")) return false;
            if (test::waitFor([&] { return output(tid).find("READY") != std::string::npos; }, 1000)) return true;
        }
        return false;
    }
    std::vector<JSON::Value> exits() {
        std::vector<JSON::Value> out;
        for (const auto& e : pair->a().platform->eventsNamed("term-exit")) out.push_back(e.payload);
        return out;
    }

    std::optional<std::string> oldShell_;
};

TEST_F(TermRoadTest, AShellOnTheOtherDeviceEchoesExitsAndAtMostFourRunPerConnection) {
    const JSON::Value first = open();
    ASSERT_TRUE(JSON::bool_(first, "success", false)) << JSON::text(first);
    const std::string tid = JSON::string(first, "tid", "");
    EXPECT_EQ(tid.size(), 12u);
    EXPECT_EQ(tid.find_first_not_of("0123456789abcdef"), std::string::npos) << tid;
    EXPECT_EQ(JSON::string(first, "shell", ""), "sh");
    EXPECT_FALSE(JSON::bool_(first, "persistent", true));
    EXPECT_FALSE(JSON::bool_(first, "resumed", true));
    ASSERT_TRUE(ready(tid));
    ASSERT_TRUE(type(tid, "echo h''i; exit 3\n"));
    ASSERT_TRUE(test::waitFor([&] { return !exits().empty(); }));
    EXPECT_NE(output(tid).find("hi\r\n"), std::string::npos);
    EXPECT_EQ(exits()[0], JSON::Value::object({{"tid", tid}, {"code", 3}, {"error", ""}}));

    std::vector<std::string> tids;
    for (int i = 0; i < 4; i++) {
        const JSON::Value r = open();
        ASSERT_TRUE(JSON::bool_(r, "success", false)) << JSON::text(r);
        tids.push_back(JSON::string(r, "tid", ""));
    }
    EXPECT_EQ(open(), JSON::Value::object({{"success", false}, {"message", "一条连接最多开 4 个终端"}}));
    // The page's close ends one silently; then a new one fits.
    EXPECT_EQ(toolsA().closeTerm(tids[0]), JSON::Value::object({{"success", true}}));
    bool opened = false;
    for (int i = 0; i < 50 && !opened; i++) {
        opened = JSON::bool_(open(), "success", false);
        if (!opened) sleepMs(100);
    }
    EXPECT_TRUE(opened);
    EXPECT_EQ(exits().size(), 1u);
}

TEST_F(TermRoadTest, SwitchedOffOrDroppedEveryTerminalEndsOnce) {
    std::vector<std::string> tids;
    for (int i = 0; i < 2; i++) {
        const JSON::Value r = open();
        ASSERT_TRUE(JSON::bool_(r, "success", false)) << JSON::text(r);
        tids.push_back(JSON::string(r, "tid", ""));
    }
    pair->hostB().settings()->set("allowTerminal", false);
    ASSERT_TRUE(test::waitFor([&] { return exits().size() >= 2; }, 10000));
    for (const auto& e : exits()) {
        EXPECT_EQ(JSON::int_(e, "code", 0), -1);
        EXPECT_EQ(JSON::string(e, "error", ""), "对方关掉了远程终端");
    }
    EXPECT_EQ(open(), JSON::Value::object({{"success", false}, {"message", "对方关掉了远程终端"}}));

    pair->hostB().settings()->set("allowTerminal", true);
    for (int i = 0; i < 2; i++) {
        const JSON::Value r = open();
        ASSERT_TRUE(JSON::bool_(r, "success", false)) << JSON::text(r);
        tids.push_back(JSON::string(r, "tid", ""));
    }
    // B drops the link: each of the two terminals ends once for the page.
    {
        auto& agent = *pair->hostB().agent();
        std::lock_guard<std::mutex> guard(agent.lock);
        for (auto& s : agent.sessions) {
            if (s->link) s->link->close();
        }
    }
    ASSERT_TRUE(test::waitFor([&] { return exits().size() >= 4; }, 15000));
    sleepMs(1500);  // a later sweep reports nothing again
    const auto all = exits();
    ASSERT_EQ(all.size(), 4u);
    for (size_t i = 2; i < 4; i++) {
        EXPECT_EQ(all[i], JSON::Value::object({{"tid", JSON::string(all[i], "tid", "")}, {"code", -1}, {"error", "连接断了"}}));
        EXPECT_NE(JSON::string(all[i], "tid", ""), JSON::string(all[i == 2 ? 3 : 2], "tid", ""));
    }
}

}  // namespace
}  // namespace qxvell
