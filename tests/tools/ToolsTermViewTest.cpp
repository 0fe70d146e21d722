// The viewer's remote terminals on sessions of its own making over an in-memory link: opening
// one, output held until the open answered, the page's input, size and close, the device's end
// reports, closed windows and dead links.
#include <future>

#include "QXVellCore/foundation/Base64.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/viewer/TerminalWindows.h"
#include "tools/ToolsFixture.h"

namespace qxvell {
namespace {

Bytes withId(uint32_t id, const std::string& text = {}) {
    Bytes body;
    Data::appendU32BE(body, id);
    body.insert(body.end(), text.begin(), text.end());
    return body;
}

bool isHandle(const std::string& text) {
    return text.size() == 12 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string b64(const std::string& text) { return Base64::encode(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size())); }

class ToolsTermViewTest : public test::ToolsFixture {
protected:
    void SetUp() override {
        ToolsFixture::SetUp();
        make();
        connect(viewSession());
    }
    // Makes `s` the device's live tool connection, speaking terminals.
    void connect(const std::shared_ptr<ViewSession>& s) {
        s->welcome.set(JSON::Value::object({{"caps", JSON::Value::array({"term1"})}}));
        std::lock_guard<std::mutex> guard(tools().lock);
        tools().connFor(kPeer)->session = s;
        current = s;
        device = Link::init(far.back(), "relay", Bytes(32, 7), Bytes(32, 7));
    }
    std::future<JSON::Value> open(const std::string& shell = "", const std::string& window = "main",
                                  int64_t cols = 120, int64_t rows = 30) {
        return std::async(std::launch::async, [=, this] {
            std::promise<JSON::Value> answer;
            auto got = answer.get_future();
            tools().openTerm(kPeer, [&](JSON::Value v) { answer.set_value(std::move(v)); }, shell, window, cols, rows);
            return got.get();
        });
    }
    // The next message the device receives.
    std::optional<Link::Message> atDevice(int64_t timeoutMs = 10000) { return device->receive(timeoutMs); }
    void reply(const JSON::Value& r) { tools().handleViewMessage(*current, Msg::termOpen, JSON::encode(r)); }
    std::vector<std::string> dataEvents() {
        std::vector<std::string> out;
        for (const auto& e : platform->eventsNamed("term-data")) {
            auto bytes = Base64::decode(JSON::string(e.payload, "data", ""));
            out.push_back(bytes ? std::string(bytes->begin(), bytes->end()) : "?");
        }
        return out;
    }

    std::shared_ptr<ViewSession> current;
    std::shared_ptr<Link> device;
};

TEST_F(ToolsTermViewTest, OutputBeforeTheAnswerReachesThePageAfterItInOrder) {
    auto answer = open("", "main", 5000, 0);
    auto request = atDevice();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->kind, Msg::termOpen);
    EXPECT_EQ(*JSON::parseObject(request->body),
              JSON::Value::object({{"id", 1}, {"cols", 1000}, {"rows", 1}, {"shell", "powershell"}}));
    tools().handleViewMessage(*current, Msg::termData, withId(1, "one"));
    tools().handleViewMessage(*current, Msg::termData, withId(1, "two"));
    reply(JSON::Value::object({{"id", 1}, {"replayDone", true}}));
    reply(JSON::Value::object({{"id", 1}, {"ok", true}, {"shell", "bash"}, {"error", ""}}));
    const JSON::Value got = answer.get();
    EXPECT_TRUE(platform->eventsNamed("term-data").size() == 2);
    const std::string tid = JSON::string(got, "tid", "");
    EXPECT_TRUE(isHandle(tid)) << tid;
    EXPECT_EQ(got, JSON::Value::object({{"success", true}, {"tid", tid}, {"shell", "bash"}, {"persistent", false},
                                        {"resumed", false}}));
    tools().handleViewMessage(*current, Msg::termData, withId(1, "three"));
    EXPECT_EQ(dataEvents(), (std::vector<std::string>{"one", "two", "three"}));
    const auto events = platform->events();
    std::vector<std::string> names;
    for (const auto& e : events) {
        if (!e.name.starts_with("term-")) continue;
        names.push_back(e.name);
        EXPECT_EQ(JSON::string(e.payload, "tid", ""), tid);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"term-data", "term-data", "term-replay-done", "term-data"}));

    // A second terminal gets id 2 and its own handle; "cmd" is asked for as it is.
    auto second = open("cmd");
    request = atDevice();
    ASSERT_TRUE(request);
    EXPECT_EQ(*JSON::parseObject(request->body),
              JSON::Value::object({{"id", 2}, {"cols", 120}, {"rows", 30}, {"shell", "cmd"}}));
    reply(JSON::Value::object({{"id", 2}, {"ok", true}}));
    const JSON::Value got2 = second.get();
    EXPECT_EQ(JSON::string(got2, "shell", ""), "cmd");
    EXPECT_NE(JSON::string(got2, "tid", ""), tid);

    // The device's end report reaches the page once; a report without JSON reads as -1.
    tools().handleViewMessage(*current, Msg::termClose, withId(1, R"({"code":3})"));
    tools().handleViewMessage(*current, Msg::termClose, withId(1, R"({"code":4})"));
    tools().handleViewMessage(*current, Msg::termClose, withId(2));
    const auto exits = platform->eventsNamed("term-exit");
    ASSERT_EQ(exits.size(), 2u);
    EXPECT_EQ(exits[0].payload, JSON::Value::object({{"tid", tid}, {"code", 3}, {"error", ""}}));
    EXPECT_EQ(exits[1].payload, JSON::Value::object({{"tid", JSON::string(got2, "tid", "")}, {"code", -1}, {"error", ""}}));
    std::lock_guard<std::mutex> guard(tools().lock);
    EXPECT_TRUE(tools().terms.empty());
    EXPECT_TRUE(tools().waits.empty());
}

TEST_F(ToolsTermViewTest, FailedOpensAnswerWhyAndLeaveNoTerminal) {
    auto refused = open();
    ASSERT_TRUE(atDevice());
    tools().handleViewMessage(*current, Msg::termData, withId(1, "lost"));
    reply(JSON::Value::object({{"id", 1}, {"ok", false}, {"error", "一条连接最多开 4 个终端"}}));
    EXPECT_EQ(refused.get(), JSON::Value::object({{"success", false}, {"message", "一条连接最多开 4 个终端"}}));
    EXPECT_TRUE(platform->eventsNamed("term-data").empty());

    // A link that dies during the wait ends it at once.
    auto dropped = open();
    ASSERT_TRUE(atDevice());
    const int64_t start = Clock::ms();
    current->link.get()->close();
    EXPECT_EQ(dropped.get(), JSON::Value::object({{"success", false}, {"message", "连接断了"}}));
    EXPECT_LT(Clock::ms() - start, 10000);
    {
        std::lock_guard<std::mutex> guard(tools().lock);
        EXPECT_TRUE(tools().terms.empty());
    }

    // A device that does not speak terminals is told to update.
    connect(viewSession());
    current->welcome.set(JSON::Value::object({{"caps", JSON::Value::array({"fs1"})}}));
    EXPECT_EQ(open().get(), JSON::Value::object({{"success", false}, {"message", "对方的版本太老，先更新"}}));
}

TEST_F(ToolsTermViewTest, AWindowClosedDuringTheOpenEndsItAndTheDeviceIsTold) {
    platform->configure([](auto& a) { a.supportsScreenWindows = true; });
    const JSON::Value win = host->termWins()->handle(JSON::Value::object({{"peer", kPeer}}));
    const std::string name = JSON::string(win, "win", "");
    ASSERT_EQ(name, "term-1");
    auto answer = open("", name);
    ASSERT_TRUE(atDevice());
    host->termWins()->windowClosed(name);
    auto close = atDevice();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, Msg::termClose);
    EXPECT_EQ(close->body, withId(1));
    reply(JSON::Value::object({{"id", 1}, {"ok", true}}));
    EXPECT_EQ(answer.get(), JSON::Value::object({{"success", false}, {"message", "终端窗口已经关了"}}));
    // The device hears of the end once only.
    const int64_t sent = current->link.get()->sentBytes();
    EXPECT_FALSE(atDevice(300));
    EXPECT_EQ(current->link.get()->sentBytes(), sent);
}

TEST_F(ToolsTermViewTest, InputResizeAndCloseRoutes) {
    auto answer = open();
    ASSERT_TRUE(atDevice());
    reply(JSON::Value::object({{"id", 1}, {"ok", true}}));
    const std::string tid = JSON::string(answer.get(), "tid", "");
    const JSON::Value ok = JSON::Value::object({{"success", true}});

    EXPECT_EQ(tools().handleTermInputRoute(tid, b64("ls\n")), ok);
    auto m = atDevice();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, Msg::termData);
    EXPECT_EQ(m->body, withId(1, "ls\n"));
    // Text that is no base64 sends the id alone, which the device ignores.
    EXPECT_EQ(tools().handleTermInputRoute(tid, "*not base64*"), ok);
    m = atDevice();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body, withId(1));
    EXPECT_EQ(tools().handleTermResizeRoute(tid, 1, 9000), ok);
    m = atDevice();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, Msg::termResize);
    EXPECT_EQ(*JSON::parseObject(m->body), JSON::Value::object({{"id", 1}, {"cols", 2}, {"rows", 500}}));

    const JSON::Value gone = JSON::Value::object({{"success", false}, {"message", "终端已经关了"}});
    const int64_t sent = current->link.get()->sentBytes();
    EXPECT_EQ(tools().handleTermInputRoute("nope", b64("x")), gone);
    EXPECT_EQ(tools().handleTermResizeRoute("nope", 80, 24), gone);
    EXPECT_EQ(tools().closeTerm("nope"), ok);
    EXPECT_EQ(current->link.get()->sentBytes(), sent);

    EXPECT_EQ(tools().closeTerm(tid), ok);
    m = atDevice();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, Msg::termClose);
    EXPECT_EQ(m->body, withId(1));
    EXPECT_TRUE(platform->eventsNamed("term-exit").empty());
    EXPECT_EQ(tools().handleTermInputRoute(tid, b64("x")), gone);

    // On a dead link the routes say so.
    auto again = open();
    ASSERT_TRUE(atDevice());
    reply(JSON::Value::object({{"id", 2}, {"ok", true}}));
    const std::string tid2 = JSON::string(again.get(), "tid", "");
    current->link.get()->close();
    const JSON::Value broken = JSON::Value::object({{"success", false}, {"message", "连接断了"}});
    EXPECT_EQ(tools().handleTermInputRoute(tid2, b64("x")), broken);
    EXPECT_EQ(tools().handleTermResizeRoute(tid2, 80, 24), broken);
}

TEST_F(ToolsTermViewTest, IdsGoOnAcrossReconnectionsAndADeadLinkEndsEachTerminalOnce) {
    tools().start();
    for (int64_t id : {1, 2}) {
        auto answer = open();
        ASSERT_TRUE(atDevice());
        reply(JSON::Value::object({{"id", id}, {"ok", true}}));
        ASSERT_TRUE(JSON::bool_(answer.get(), "success", false));
    }
    // The idle connection went and a new one came: the count goes on.
    auto old = current;
    connect(viewSession());
    auto answer = open();
    auto request = atDevice();
    ASSERT_TRUE(request);
    EXPECT_EQ(JSON::int_(*JSON::parseObject(request->body), "id", 0), 3);
    reply(JSON::Value::object({{"id", 3}, {"ok", true}}));
    ASSERT_TRUE(JSON::bool_(answer.get(), "success", false));

    old->link.get()->close();
    const int64_t due = Clock::ms() + 10000;
    while (platform->eventsNamed("term-exit").size() < 2 && Clock::ms() < due) sleepMs(20);
    sleepMs(1200);  // one more sweep: nothing is reported twice
    const auto exits = platform->eventsNamed("term-exit");
    ASSERT_EQ(exits.size(), 2u);
    for (const auto& e : exits) {
        EXPECT_EQ(JSON::int_(e.payload, "code", 0), -1);
        EXPECT_EQ(JSON::string(e.payload, "error", ""), "连接断了");
    }
    EXPECT_NE(JSON::string(exits[0].payload, "tid", ""), JSON::string(exits[1].payload, "tid", ""));
    tools().stop();

    // Forgetting the connection ends the terminal that rides on it.
    EXPECT_TRUE(JSON::bool_(tools().connStatus(kPeer), "live", false));
    tools().dropConn(kPeer);
    const auto last = platform->eventsNamed("term-exit");
    ASSERT_EQ(last.size(), 3u);
    EXPECT_EQ(JSON::string(last[2].payload, "error", ""), "已断开");
    EXPECT_EQ(tools().connStatus(kPeer), JSON::Value::object({{"live", false}, {"error", ""}, {"opening", false}}));
}

}  // namespace
}  // namespace qxvell
