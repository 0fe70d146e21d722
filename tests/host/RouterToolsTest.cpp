// The router's own routes to the desktop, the view sessions and the remote tools.
#include <algorithm>
#include <thread>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/viewer/TerminalWindows.h"
#include "QXVellCore/viewer/Viewer.h"
#include "tests/host/HostFixture.h"

namespace qxvell {
namespace {

using test::HostFixture;
using Obj = JSON::Value;

const std::string kDevice = "0123456789abcdef0123456789abcdef";
const char* const kOk = R"({"success":true})";

// Choosers that answer from a thread of their own, as a desktop's dialogs do.
class ThreadedChoosers : public test::FakeHostPlatform {
public:
    ~ThreadedChoosers() override { joinAll(); }
    void pickFolder(const std::string& start, std::function<void(std::string)> completion) override {
        FakeHostPlatform::pickFolder(start, [this, completion](std::string path) { later([=] { completion(path); }); });
    }
    void pickFiles(const std::string& title, PathsCompletion completion) override {
        FakeHostPlatform::pickFiles(title, [this, completion](std::vector<std::string> paths) {
            later([=] { completion(paths); });
        });
    }
    void joinAll() {
        std::vector<std::thread> done;
        {
            std::lock_guard<std::mutex> guard(mu_);
            done.swap(threads_);
        }
        for (auto& t : done) t.join();
    }

private:
    void later(std::function<void()> work) {
        std::lock_guard<std::mutex> guard(mu_);
        threads_.emplace_back([work] {
            pthread_setname_np(pthread_self(), "chooser");
            work();
        });
    }
    std::mutex mu_;
    std::vector<std::thread> threads_;
};

struct Answer {
    JSON::Value reply;
    std::string thread;  // the thread that called the completion
};

class RouterToolsTest : public HostFixture {
protected:
    // One request whose reply may come from any thread.
    static Answer ask(VellHost& host, const std::string& path, const JSON::Value& body,
                      const std::string& window = "main") {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        host.router()->handle(
            Obj::object({{"method", "POST"}, {"path", path}, {"body", JSON::text(body)}, {"windowId", window}}),
            [promise](JSON::Value reply) { promise->set_value({std::move(reply), currentThreadName()}); });
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "no reply to " << path;
            return {};
        }
        return future.get();
    }
    static bool journalHas(VellHost& host, const std::string& line) {
        const auto entries = test::journalOf(host).entries();
        return std::find(entries.begin(), entries.end(), line) != entries.end();
    }
    static bool journalHasPrefix(VellHost& host, const std::string& prefix) {
        const auto entries = test::journalOf(host).entries();
        return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return e.starts_with(prefix); });
    }
};

TEST_F(RouterToolsTest, RemoteFileAndAppRequestsKeepToTheirOperations) {
    struct Case {
        const char* path;
        const char* body;
        const char* call;  // the tools request made on the worker, "" when refused at once
        const char* thread;
    };
    const std::string id = kDevice;
    const Case cases[] = {
        {"/api/vell/fs", R"({"req":{"op":"drives"}})", "Tools.request  53 fs1 {\"op\":\"drives\"} 30000", "tools-fs-call"},
        {"/api/vell/fs", R"({"req":{"op":"list","path":"C:"}})", "Tools.request  53 fs1 {\"op\":\"list\",\"path\":\"C:\"} 30000",
         "tools-fs-call"},
        {"/api/vell/fs", R"({"req":{"op":"launch"}})", "", ""},
        {"/api/vell/fs", R"({"req":{"op":"delete"}})", "", ""},
        {"/api/vell/fs", R"({"req":"list"})", "", ""},
        {"/api/vell/fs", R"({})", "", ""},
        {"/api/vell/apps", R"({"req":{"op":"list"}})", "Tools.request  116 apps1 {\"op\":\"list\"} 90000", "tools-apps-call"},
        {"/api/vell/apps", R"({"req":{"op":"launch","app":"x"}})",
         "Tools.request  116 apps1 {\"app\":\"x\",\"op\":\"launch\"} 90000", "tools-apps-call"},
        {"/api/vell/apps", R"({"req":{"op":"drives"}})", "", ""},
        {"/api/vell/apps", R"({"req":{"op":"LIST"}})", "", ""},
    };
    VellHost& host = make();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        test::journalOf(host).clear();
        const Answer answer = ask(host, c.path, *JSON::parseText(c.body));
        EXPECT_EQ(JSON::int_(answer.reply, "status", 0), 200);
        if (!*c.call) {
            EXPECT_EQ(JSON::string(answer.reply, "body", ""), R"({"message":"不认识的操作","success":false})");
            EXPECT_FALSE(journalHasPrefix(host, "Tools.request"));
            continue;
        }
        // Without an id the tools service turns the request down itself, on the worker thread.
        EXPECT_EQ(answer.thread, c.thread);
        EXPECT_EQ(JSON::string(bodyOf(answer.reply), "message", ""), "设备号不对");
        EXPECT_TRUE(journalHas(host, c.call)) << test::journalOf(host).entries().back();
    }
    // With a well-formed id the worker's reply is whatever the service answered: here it reaches
    // no device, and nothing is sent anywhere.
    test::journalOf(host).clear();
    const Answer answer = ask(host, "/api/vell/fs", Obj::object({{"id", id}, {"req", Obj::object({{"op", "drives"}})}}));
    EXPECT_FALSE(JSON::bool_(bodyOf(answer.reply), "success", true));
    EXPECT_FALSE(JSON::string(bodyOf(answer.reply), "message", "").empty());
    EXPECT_TRUE(journalHas(host, "Tools.request " + id + " 53 fs1 {\"op\":\"drives\"} 30000"));
}

TEST_F(RouterToolsTest, TerminalsOpenOnlyForA32CharacterDeviceId) {
    VellHost& host = make();
    const std::string twoByte = [] {
        std::string s;
        for (int i = 0; i < 16; ++i) s += "é";  // 32 bytes, 16 characters
        return s;
    }();
    for (const std::string& bad : {std::string(), kDevice.substr(1), kDevice + "0", twoByte}) {
        test::journalOf(host).clear();
        const Answer answer = ask(host, "/api/vell/term/open", Obj::object({{"id", bad}}));
        EXPECT_EQ(JSON::int_(answer.reply, "status", 0), 200) << bad;
        EXPECT_EQ(JSON::string(answer.reply, "body", ""), R"({"message":"设备号不对","success":false})") << bad;
        EXPECT_FALSE(journalHasPrefix(host, "Tools.openTerm")) << bad;
    }

    test::journalOf(host).clear();
    Answer answer = ask(host, "/api/vell/term/open", Obj::object({{"id", kDevice}}));
    EXPECT_EQ(answer.thread, "tools-term-open");
    // No tool connection can be had here; the viewer's reason is passed on.
    const auto body = JSON::parseObject(Data::view(JSON::string(answer.reply, "body", "")));
    ASSERT_TRUE(body);
    EXPECT_FALSE(JSON::bool_(*body, "success", true));
    EXPECT_FALSE(JSON::string(*body, "message", "").empty());
    EXPECT_TRUE(journalHas(host, "Tools.openTerm " + kDevice + "  main 120 30"));

    // From its terminal window the request names that window; the size and shell are passed on.
    {
        std::lock_guard<std::recursive_mutex> guard(host.termWins()->lock);
        host.termWins()->entries["term-4"] = kDevice;
    }
    test::journalOf(host).clear();
    answer = ask(host, "/api/vell/term/open",
                 Obj::object({{"id", kDevice}, {"cols", 80}, {"rows", 24}, {"shell", "/bin/sh"}}), "term-4");
    EXPECT_EQ(JSON::int_(answer.reply, "status", 0), 200);
    EXPECT_TRUE(journalHas(host, "Tools.openTerm " + kDevice + " /bin/sh term-4 80 24"));
}

TEST_F(RouterToolsTest, CloseTakesTheMainSessionAnAuxiliaryOneOrTheWholeDevice) {
    struct Case {
        const char* body;
        const char* call;
    };
    const Case cases[] = {
        {R"({"id":"d1","aux":0})", "Viewer.close d1 0 false"},
        {R"({"id":"d1","aux":2})", "Viewer.close d1 2 false"},
        {R"({"id":"d1"})", "Viewer.close d1 0 true"},
        {R"({"id":"d1","aux":-3})", "Viewer.close d1 0 true"},
        {R"({"id":"d1","aux":null})", "Viewer.close d1 0 true"},
        {R"({"id":"d1","all":false,"aux":1})", "Viewer.close d1 1 false"},
    };
    VellHost& host = make();
    for (const Case& c : cases) {
        test::journalOf(host).clear();
        const JSON::Value reply = call(host, "POST", "/api/vell/close", *JSON::parseText(c.body));
        EXPECT_EQ(JSON::string(reply, "body", ""), kOk) << c.body;
        EXPECT_TRUE(journalHas(host, c.call)) << c.body;
    }
}

TEST_F(RouterToolsTest, ClosingEverythingReleasesControlFirst) {
    VellHost& host = make();
    auto session = std::make_shared<ViewSession>();
    session->peer = "d1";
    session->wanted = true;
    {
        std::lock_guard<std::recursive_mutex> guard(host.viewer()->lock);
        host.viewer()->sessions.push_back(session);
    }
    call(host, "POST", "/api/vell/control", Obj::object({{"peers", Obj::array({"d1"})}}));
    EXPECT_TRUE(session->controlled);

    test::journalOf(host).clear();
    const JSON::Value reply = call(host, "POST", "/api/vell/close", Obj::object({{"all", true}, {"id", "d1"}}));
    EXPECT_EQ(JSON::string(reply, "body", ""), kOk);
    EXPECT_FALSE(session->controlled);
    EXPECT_FALSE(session->wanted);
    EXPECT_TRUE(JSON::array(host.controlStatus(), "peers").elements().empty());
    const auto entries = test::journalOf(host).entries();
    const auto released = std::find(entries.begin(), entries.end(), "Viewer.applyControlPeers");
    const auto closed = std::find(entries.begin(), entries.end(), "Viewer.closeAll");
    ASSERT_NE(released, entries.end());
    ASSERT_NE(closed, entries.end());
    EXPECT_LT(released, closed);
    EXPECT_FALSE(journalHasPrefix(host, "Viewer.close "));
}

TEST_F(RouterToolsTest, TheReceiveFolderIsMadeAndOpenedEvenWhenItCannotBe) {
    test::writeFile(data / "file", "x");
    for (const auto& dir : {data / "received" / "deep", data / "file" / "below"}) {
        platform->clearRecords();
        platform->configure([&](auto& a) { a.receiveDirectory = dir; });
        VellHost& host = make();
        const JSON::Value reply = call(host, "POST", "/api/app/open-folder");
        EXPECT_EQ(JSON::string(reply, "body", ""), kOk);
        const auto opened = platform->callsNamed("openPath");
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0].args, Obj::array({dir.string()}));
    }
    EXPECT_TRUE(std::filesystem::is_directory(data / "received" / "deep"));
}

TEST_F(RouterToolsTest, ChooserAnswersFromAnotherThreadReachThePage) {
    auto choosers = std::make_shared<ThreadedChoosers>();
    platform = choosers;
    platform->configure([&](auto& a) {
        a.dataDirectory = data / "data";
        a.receiveDirectory = data / "inbox";
        a.pickedFolder = "/home/u/chosen";
        a.pickedFiles = {"/a b.txt", "/c"};
    });
    VellHost& host = make();

    Answer answer = ask(host, "/api/app/pick-folder", Obj::object());
    EXPECT_EQ(answer.thread, "chooser");
    EXPECT_EQ(bodyOf(answer.reply), *JSON::parseText(R"({"path":"/home/u/chosen","success":true})"));
    EXPECT_EQ(platform->callsNamed("pickFolder")[0].args, Obj::array({(data / "inbox").string()}));

    platform->configure([](auto& a) { a.pickedFolder = ""; });  // cancelled
    answer = ask(host, "/api/app/pick-folder", Obj::object());
    EXPECT_EQ(JSON::string(answer.reply, "body", ""), R"({"path":"","success":true})");

    answer = ask(host, "/api/app/pick-files", Obj::object());
    EXPECT_EQ(answer.thread, "chooser");
    EXPECT_EQ(bodyOf(answer.reply), *JSON::parseText(R"({"paths":["/a b.txt","/c"],"success":true})"));
    answer = ask(host, "/api/app/pick-files", Obj::object({{"title", "发送"}}));
    const auto titles = platform->callsNamed("pickFiles");
    ASSERT_EQ(titles.size(), 2u);
    EXPECT_EQ(titles[0].args, Obj::array({"选择文件"}));
    EXPECT_EQ(titles[1].args, Obj::array({"发送"}));
    choosers->joinAll();
}

}  // namespace
}  // namespace qxvell
