// No worker thread outlives the host: destroying the host while a worker waits on a service that
// answers slowly (or on a server that never answers) ends and joins the worker first.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "QXVellCore/connect/Account.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/host/VellHost.h"
#include "support/FakeAgentPlatform.h"
#include "support/FakeHostPlatform.h"
#include "support/RecordingJournal.h"
#include "support/StandInHttpServer.h"
#include "support/TempDir.h"
#include "support/ThreadNames.h"
#include "support/WaitFor.h"

namespace qxvell {
namespace {

using Obj = JSON::Value;

constexpr int64_t kHoldMs = 1000;
constexpr int64_t kWaitMs = 20000;
// How long destroying the host may take: the slow answer plus a wide margin for a busy machine.
constexpr int64_t kDestroyBoundMs = 10000;

using test::waitFor;

// Where the worker blocks.
enum class Blocks { journal, platform, server, none };

struct WorkerCase {
    const char* thread;
    Blocks blocks;
    const char* held;  // the journal prefix or platform call that answers slowly
    // Makes the worker start once the host has started.
    std::function<void(VellHost&)> trigger;
};

void PrintTo(const WorkerCase& c, std::ostream* os) { *os << c.thread; }

void send(VellHost& host, const std::string& method, const std::string& path, const Obj& body) {
    host.router()->handle(Obj::object({{"method", method}, {"path", path}, {"body", JSON::text(body)}, {"windowId", "main"}}),
                          [](Obj) {});
}

void settings(VellHost& host, const Obj& change) { send(host, "POST", "/api/settings", change); }

const std::string kDevice(32, 'd');

const WorkerCase kCases[] = {
    {"account", Blocks::journal, "Account.hello",
     [](VellHost& host) {
         std::lock_guard<std::mutex> guard(host.account()->lock);
         host.account()->token = "signed-in";
     }},
    {"access", Blocks::none, "", [](VellHost&) {}},
    {"access-refresh", Blocks::journal, "Access.refresh",
     [](VellHost& host) {
         settings(host, Obj::object({{"allowPassword", false}}));
         settings(host, Obj::object({{"allowPassword", true}}));
     }},
    {"access-off", Blocks::journal, "Access.turnOff",
     [](VellHost& host) { settings(host, Obj::object({{"allowPassword", false}})); }},
    {"wake-hello", Blocks::journal, "Account.hello",
     [](VellHost& host) { settings(host, Obj::object({{"wakePrep", false}})); }},
    {"lan-connect", Blocks::journal, "LanDirect.connect",
     [](VellHost& host) { send(host, "POST", "/api/lan/connect", Obj::object({{"id", kDevice}, {"code", "1234"}})); }},
    {"tools-fs-call", Blocks::journal, "Tools.request",
     [](VellHost& host) {
         send(host, "POST", "/api/vell/fs", Obj::object({{"id", kDevice}, {"req", Obj::object({{"op", "list"}})}}));
     }},
    {"tools-apps-call", Blocks::journal, "Tools.request",
     [](VellHost& host) {
         send(host, "POST", "/api/vell/apps", Obj::object({{"id", kDevice}, {"req", Obj::object({{"op", "list"}})}}));
     }},
    {"tools-term-open", Blocks::journal, "Tools.openTerm",
     [](VellHost& host) { send(host, "POST", "/api/vell/term/open", Obj::object({{"id", kDevice}})); }},
    {"update-check", Blocks::platform, "checkForUpdate",
     [](VellHost& host) { send(host, "POST", "/api/update/check", Obj::object()); }},
    {"feedback", Blocks::journal, "Feedback.handleRoute",
     [](VellHost& host) { send(host, "POST", "/api/feedback/chat", Obj::object()); }},
    // The UI pack's first check fetches a manifest from a server that never answers.
    {"uipack", Blocks::server, "", [](VellHost&) {}},
    // The route queue itself, inside a call to the maker's web API that never answers.
    {"qxvell.bridge", Blocks::server, "",
     [](VellHost& host) { settings(host, Obj::object({{"deviceName", "new name"}})); }},
};

class HostWorkersTest : public ::testing::TestWithParam<WorkerCase> {
protected:
    void SetUp() override {
        platform->configure([&](auto& a) { a.dataDirectory = data / "data"; });
        StandInResponse silent;
        silent.neverAnswer = true;
        server.on("/manifest.json", silent);
        server.on("/api/vell/device/rename", silent);
    }
    void TearDown() override {
        server.stop();
        Log::resetForTesting();
    }

    using StandInResponse = test::StandInResponse;
    test::TempDir data;
    test::StandInHttpServer server;
    std::shared_ptr<test::FakeHostPlatform> platform = std::make_shared<test::FakeHostPlatform>();
    std::shared_ptr<test::FakeAgentPlatform> agentPlatform = std::make_shared<test::FakeAgentPlatform>();
};

TEST_P(HostWorkersTest, DestroyingTheHostEndsAndJoinsAWorkerThatIsBlocked) {
    const WorkerCase& c = GetParam();
    auto journal = std::make_shared<test::RecordingJournal>();
    if (c.blocks == Blocks::journal) journal->hold(c.held, kHoldMs);
    if (c.blocks == Blocks::platform) platform->holdCalls(c.held, kHoldMs);

    const bool pack = std::string(c.thread) == "uipack";
    HostConfig config("0.1.0", server.url(""), true, "QXVell", data / "app-ui", pack ? server.url("/manifest.json") : "",
                      pack ? server.url("/") : "", "1.0");
    std::shared_ptr<VellHost> host = VellHost::create(std::move(config), platform, agentPlatform, journal);
    host->start();
    c.trigger(*host);

    switch (c.blocks) {
        case Blocks::journal:
            ASSERT_TRUE(journal->waitForHeld(kWaitMs));
            break;
        case Blocks::platform:
            ASSERT_TRUE(platform->waitForHeldCall(kWaitMs));
            break;
        case Blocks::server:
            // The account's own calls reach the same server; the worker's thread shows its own.
            ASSERT_TRUE(server.waitForRequests(1, kWaitMs));
            ASSERT_TRUE(waitFor([&] { return test::threadsNamed(c.thread) > 0; }, kWaitMs));
            break;
        case Blocks::none:
            ASSERT_TRUE(waitFor([&] { return test::threadsNamed(c.thread) > 0; }, kWaitMs));
            break;
    }
    ASSERT_TRUE(test::threadsNamed(c.thread) > 0);

    const int64_t start = Clock::ms();
    host.reset();
    EXPECT_LT(Clock::ms() - start, kDestroyBoundMs);
    EXPECT_FALSE(test::threadsNamed(c.thread) > 0) << "the worker outlived the host";
}

INSTANTIATE_TEST_SUITE_P(Workers, HostWorkersTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WorkerCase>& info) {
                             std::string name;
                             for (const char* p = info.param.thread; *p; ++p) name += std::isalnum(uint8_t(*p)) ? *p : '_';
                             return name;
                         });

}  // namespace
}  // namespace qxvell
