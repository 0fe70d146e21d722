// The host's remote terminals, driven by a controller over a live file session: the open and its
// refusals, output, the end report, input, resize and close, and the log lines.
#include <algorithm>
#include <map>
#include <set>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/tools/Pty.h"
#include "tools/ToolsFixture.h"

namespace qxvell {
namespace {

using test::ScopedEnv;
using test::TestController;

// A session id as the agent takes them: 16 hex digits.
std::string sid(int n) {
    char text[17];
    std::snprintf(text, sizeof text, "b2%014x", n);
    return text;
}

Bytes withId(uint32_t id, const std::string& text = {}) {
    Bytes body;
    Data::appendU32BE(body, id);
    body.insert(body.end(), text.begin(), text.end());
    return body;
}

class ToolsTermTest : public test::ToolsFixture {
protected:
    void SetUp() override {
        ToolsFixture::SetUp();
        make();
    }

    JSON::Value open(TestController& c, const JSON::Value& request) {
        EXPECT_TRUE(c.sendJSON(Msg::termOpen, request));
        auto reply = c.nextOfKind(Msg::termOpen, 10000);
        if (!reply) return JSON::Value();
        return JSON::parseObject(reply->body).value_or(JSON::Value());
    }
    JSON::Value open(TestController& c, int64_t id) { return open(c, JSON::Value::object({{"id", id}})); }

    // Output of terminal `id` until `text` shows up; other kinds are kept aside in `others`.
    // What came after the text is kept for the next call.
    bool outputUntil(TestController& c, uint32_t id, const std::string& text, int64_t timeoutMs = 15000) {
        std::string& seen = seen_[id];
        const int64_t due = Clock::ms() + timeoutMs;
        for (;;) {
            if (const size_t at = seen.find(text); at != std::string::npos) {
                seen.erase(0, at + text.size());
                return true;
            }
            if (Clock::ms() >= due) return false;
            auto m = c.next(200);
            if (!m) continue;
            if (m->kind != Msg::termData) {
                others.push_back(*m);
                continue;
            }
            if (m->body.size() < 4) continue;
            seen_[Data::readU32BE(m->body, 0)].append(m->body.begin() + 4, m->body.end());
        }
    }
    // Waits until the shell takes input: what is typed while a login shell still starts up may
    // be discarded when it sets up its terminal, as with a user typing that early.
    bool ready(TestController& c, uint32_t id) {
        for (int i = 0; i < 30; i++) {
            if (!c.send(Msg::termData, withId(id, "echo RE''ADY\n"))) return false;
            if (outputUntil(c, id, "READY", 1000)) return true;
        }
        return false;
    }
    // The end report of a terminal: its id and JSON part.
    std::optional<std::pair<uint32_t, JSON::Value>> endReport(TestController& c, int64_t timeoutMs = 15000) {
        for (auto it = others.begin(); it != others.end(); ++it) {
            if (it->kind != Msg::termClose) continue;
            auto m = *it;
            others.erase(it);
            return std::make_pair(Data::readU32BE(m.body, 0), *JSON::parseObject(ByteView(m.body).subspan(4)));
        }
        auto m = c.nextOfKind(Msg::termClose, timeoutMs);
        if (!m || m->body.size() < 5) return std::nullopt;
        return std::make_pair(Data::readU32BE(m->body, 0), *JSON::parseObject(ByteView(m->body).subspan(4)));
    }
    size_t openTerms() {
        auto record = tools().agentState(*session);
        std::lock_guard<std::mutex> guard(record->lock);
        return record->terms.size();
    }
    bool waitLog(const std::string& text, int64_t timeoutMs = 10000) {
        const int64_t due = Clock::ms() + timeoutMs;
        while (Clock::ms() < due) {
            if (logText().find(text) != std::string::npos) return true;
            sleepMs(20);
        }
        return false;
    }

    // The plain shell: a user's login profile may take its time (or wait on the network).
    ScopedEnv shell_{"SHELL", "/bin/sh"};
    std::vector<Link::Message> others;
    std::map<uint32_t, std::string> seen_;
};

TEST_F(ToolsTermTest, AShellRunsEchoesItsOutputAndReportsItsExitCode) {
    auto& c = liveSession(sid(1));
    // A shell wish of another system starts this machine's shell all the same.
    EXPECT_EQ(open(c, JSON::Value::object({{"id", 1}, {"cols", 100}, {"rows", 30}, {"shell", "powershell"}})),
              JSON::Value::object({{"id", 1}, {"ok", true}, {"shell", "sh"}, {"error", ""}}));
    EXPECT_TRUE(waitLog("[终端] 控制端 开了一个 sh"));
    ASSERT_TRUE(ready(c, 1));
    ASSERT_TRUE(c.send(Msg::termData, withId(1, "stty size; echo h''i; exit 3\n")));
    ASSERT_TRUE(outputUntil(c, 1, "30 100"));
    ASSERT_TRUE(outputUntil(c, 1, "hi"));
    auto end = endReport(c);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->first, 1u);
    EXPECT_EQ(end->second, JSON::Value::object({{"code", 3}}));
    EXPECT_TRUE(waitLog("[终端] sh 退出了"));
    EXPECT_EQ(openTerms(), 0u);
}

TEST_F(ToolsTermTest, RefusalsComeInTheirOrderWithTheShellsName) {
    struct Case {
        const char* name;
        std::function<void(VellHost&, AgentSession&)> arrange;
        JSON::Value request;
        const char* error;
    };
    const Case cases[] = {
        {"guest", [](VellHost& h, AgentSession& s) { s.guest = true; h.settings()->set("allowTerminal", false); },
         JSON::Value::object({{"id", 1}}), "临时访客不能开终端"},
        {"lan", [](VellHost&, AgentSession& s) { s.lan = true; }, JSON::Value::object({{"id", 1}}), "临时访客不能开终端"},
        {"off", [](VellHost& h, AgentSession&) { h.settings()->set("allowTerminal", false); },
         JSON::Value::object({{"id", 0}}), "对方关掉了远程终端"},
        {"control", [](VellHost& h, AgentSession&) { h.settings()->set("allowControl", false); },
         JSON::Value::object({{"id", 0}}), "对方没有开启允许被控"},
        {"no id", [](VellHost&, AgentSession&) {}, JSON::Value::object({{"cols", 80}}), "终端编号不对"},
        {"negative id", [](VellHost&, AgentSession&) {}, JSON::Value::object({{"id", -4}}), "终端编号不对"},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        host->settings()->set("allowTerminal", true);
        host->settings()->set("allowControl", true);
        auto& c = liveSession(sid(100 + n++));
        k.arrange(*host, *session);
        const JSON::Value reply = open(c, k.request);
        EXPECT_EQ(reply, JSON::Value::object({{"id", JSON::int_(reply, "id", -1)}, {"ok", false}, {"shell", "sh"},
                                              {"error", k.error}}));
        EXPECT_EQ(openTerms(), 0u);
    }
}

TEST_F(ToolsTermTest, FourTerminalsPerConnectionAndAnOpenIdIsNotOpenedTwice) {
    auto& c = liveSession(sid(2));
    for (int64_t id : {7, 8, 9, 10}) ASSERT_TRUE(JSON::bool_(open(c, id), "ok", false)) << id;
    ASSERT_TRUE(ready(c, 7));
    EXPECT_EQ(JSON::string(open(c, 7), "error", ""), "这个终端已经开着");
    EXPECT_EQ(JSON::string(open(c, 11), "error", ""), "一条连接最多开 4 个终端");
    // The running terminal 7 is untouched by the refused second open.
    ASSERT_TRUE(c.send(Msg::termData, withId(7, "echo se''ven\n")));
    ASSERT_TRUE(outputUntil(c, 7, "seven"));

    // The viewer's close ends terminal 8 silently; a new one fits again.
    ASSERT_TRUE(c.send(Msg::termClose, withId(8)));
    ASSERT_TRUE(waitLog("[终端] 关了一个 sh"));
    EXPECT_EQ(JSON::string(open(c, 11), "error", "?"), "");
    ASSERT_TRUE(ready(c, 11));
    ASSERT_TRUE(c.send(Msg::termData, withId(11, "echo ele''ven\n")));
    ASSERT_TRUE(outputUntil(c, 11, "eleven"));
    for (const auto& m : others) EXPECT_NE(m.kind, Msg::termClose);
    EXPECT_FALSE(c.nextOfKind(Msg::termClose, 300));
}

TEST_F(ToolsTermTest, SizesAreClampedOnOpenButNotOnResize) {
    auto& c = liveSession(sid(3));
    ASSERT_TRUE(JSON::bool_(open(c, JSON::Value::object({{"id", 2}, {"cols", 5000}, {"rows", 0}})), "ok", false));
    ASSERT_TRUE(ready(c, 2));
    ASSERT_TRUE(c.send(Msg::termData, withId(2, "stty size\n")));
    ASSERT_TRUE(outputUntil(c, 2, "1 1000"));
    // A zero size and an id alone are ignored; a size of 5000 columns is taken.
    ASSERT_TRUE(c.sendJSON(Msg::termResize, JSON::Value::object({{"id", 2}, {"cols", 0}, {"rows", 40}})));
    ASSERT_TRUE(c.send(Msg::termData, withId(2)));
    ASSERT_TRUE(c.sendJSON(Msg::termResize, JSON::Value::object({{"id", 2}, {"cols", 5000}, {"rows", 40}})));
    ASSERT_TRUE(c.send(Msg::termData, withId(2, "stty size\n")));
    ASSERT_TRUE(outputUntil(c, 2, "40 5000"));
}

TEST_F(ToolsTermTest, LargeOutputComesInPiecesOfAtMost65536Bytes) {
    auto& c = liveSession(sid(4));
    ASSERT_TRUE(JSON::bool_(open(c, 5), "ok", false));
    ASSERT_TRUE(ready(c, 5));
    ASSERT_TRUE(c.send(Msg::termData, withId(5, "stty -echo; head -c 400000 /dev/zero | tr '\\0' x; echo; echo DO''NE\n")));
    size_t total = 0;
    size_t largest = 0;
    std::string tail;
    const int64_t due = Clock::ms() + 30000;
    while (Clock::ms() < due && tail.find("DONE") == std::string::npos) {
        auto m = c.next(500);
        if (!m || m->kind != Msg::termData) continue;
        largest = std::max(largest, m->body.size() - 4);
        total += std::count(m->body.begin() + 4, m->body.end(), 'x');
        tail.append(m->body.begin() + 4, m->body.end());
        if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
    EXPECT_NE(tail.find("DONE"), std::string::npos);
    EXPECT_GE(total, 400000u);
    EXPECT_LE(largest, 65536u);
}

TEST_F(ToolsTermTest, SwitchingTerminalsOffEndsThemWithTheReasonAndRefusesNewOnes) {
    tools().start();
    auto& c = liveSession(sid(5));
    ASSERT_TRUE(JSON::bool_(open(c, 1), "ok", false));
    ASSERT_TRUE(JSON::bool_(open(c, 2), "ok", false));
    const int64_t start = Clock::ms();
    host->settings()->set("allowTerminal", false);
    std::set<uint32_t> ended;
    for (int i = 0; i < 2; i++) {
        auto end = endReport(c);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->second, JSON::Value::object({{"code", -1}, {"error", "对方关掉了远程终端"}}));
        ended.insert(end->first);
    }
    EXPECT_EQ(ended, (std::set<uint32_t>{1, 2}));
    EXPECT_LT(Clock::ms() - start, 5000);
    EXPECT_EQ(JSON::string(open(c, 3), "error", ""), "对方关掉了远程终端");
    tools().stop();
}

TEST_F(ToolsTermTest, ADeadLinkEndsTheTerminalSilently) {
    auto& c = liveSession(sid(6));
    ASSERT_TRUE(JSON::bool_(open(c, 1), "ok", false));
    c.close();
    EXPECT_TRUE(waitLog("[终端] 关了一个 sh"));
    const int64_t due = Clock::ms() + 10000;
    while (openTerms() != 0 && Clock::ms() < due) sleepMs(20);
    EXPECT_EQ(openTerms(), 0u);
}

}  // namespace
}  // namespace qxvell
