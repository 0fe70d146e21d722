// A controlling viewer's tool, file, terminal and tunnel messages into the host's tool table, on
// a file session of a host over fake platforms whose disk is a temporary folder. Each input is a
// run of records, each a kind byte and a body (kind 0 with a body makes it a view session). Browsing replies are also built in line, so a
// path that the asynchronous answer would read is read here too. Terminals run on the fake
// pseudo-terminal of the fuzz build; none may outlive its session.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FakePty.h"
#include "FuzzHost.h"
#include "FuzzInput.h"
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/HostConfig.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/Tools.h"
#include "support/FakeAgentPlatform.h"
#include "support/FakeHostPlatform.h"
#include "support/MemoryStream.h"

using namespace qxvell;

namespace {

struct Bench {
    std::shared_ptr<test::FakeHostPlatform> platform = std::make_shared<test::FakeHostPlatform>();
    std::shared_ptr<test::FakeAgentPlatform> agentPlatform = std::make_shared<test::FakeAgentPlatform>();
    std::shared_ptr<VellHost> host;
    std::filesystem::path root;

    Bench() {
        char pattern[] = "/tmp/qxvell-fuzz-XXXXXX";
        const char* dir = mkdtemp(pattern);
        if (!dir) std::abort();
        root = std::filesystem::path(dir) / "disk";
        std::filesystem::create_directories(root / "Documents" / "deep");
        std::filesystem::create_directories(root / "Desktop");
        std::ofstream(root / "Documents" / "a.txt") << "a";
        std::ofstream(root / "Documents" / "B.txt") << "bb";
        std::filesystem::create_symlink(root / "Documents", root / "docs");
        std::filesystem::create_symlink(root / "gone", root / "dangling");
        ::setenv("QXVELL_FAKE_FS", root.c_str(), 1);
        ::setenv("QXVELL_CLIP_DIR", (std::filesystem::path(dir) / "clip").c_str(), 1);
        platform->configure([&](auto& a) {
            a.dataDirectory = std::filesystem::path(dir) / "data";
            a.receiveDirectory = std::filesystem::path(dir) / "recv";
        });
        // Quick launch lists and opens these; a launch names only an id from this list.
        agentPlatform->configure([](auto& a) {
            a.installedApps = {JSON::Value::object({{"path", "/apps/b"}, {"name", "Beta"}}),
                               JSON::Value::object({{"path", "/apps/a"}, {"name", "alpha"}}),
                               JSON::Value::object({{"path", "/apps/a2"}, {"name", "alpha"}}),
                               JSON::Value::object({{"path", 7}, {"name", "Seven"}}),
                               JSON::Value::object({{"path", "/apps/none"}, {"name", ""}})};
            a.appIcons = {{"/apps/b", Bytes{1, 2, 3}}};
            a.launchWorks = true;
        });
        HostConfig config("0.1.0", "", true, "QXVell", std::filesystem::path(dir) / "ui", "", "", "1.0");
        host = VellHost::create(std::move(config), platform, agentPlatform);
    }
    std::filesystem::path folder() const { return root.parent_path(); }
};

// A chosen folder of a file open is taken as it stands while control is allowed, and the
// fuzzer would find real ones (this runs as whoever runs it): it is moved below the fake disk.
Bytes underRoot(const Bytes& body, const std::filesystem::path& root) {
    if (body.size() < 4) return body;
    auto message = JSON::parse(ByteView(body).subspan(4));
    if (!message || !message->isObject() || !JSON::has(*message, "dest")) return body;
    const std::string dest = JSON::string(*message, "dest", "");
    message->set("dest", dest.find("..") == std::string::npos ? root.string() + "/" + dest : "");
    Bytes out(body.begin(), body.begin() + 4);
    Data::append(out, JSON::encode(*message));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Bench* bench = &fuzz::lastingWorld<Bench>();
    Tools& tools = *bench->host->tools();
    auto session = std::make_shared<AgentSession>();
    session->mode = "file";
    session->peer = "0123456789abcdef0123456789abcdef";
    auto [near, far] = test::MemoryStream::pair();
    const Bytes key(32, 1);
    session->link = Link::init(near, "relay", key, key);
    fuzz::Records records(data, size);
    while (auto record = records.next()) {
        if (record->empty()) continue;
        const uint8_t kind = (*record)[0];
        Bytes body(record->begin() + 1, record->end());
        if (kind == Msg::fileOpen) body = underRoot(body, bench->root);
        // Kind 0 is no tool kind: it switches the session between the two modes.
        if (kind == 0) {
            session->mode = body.empty() ? "file" : "view";
            continue;
        }
        if (kind == Msg::command) {
            // Power and update commands belong to the agent's own dispatcher: only its refusal
            // rule runs here, since an accepted command would act on the platform.
            if (auto request = JSON::parseObject(body)) {
                const std::string why = bench->host->agent()->commandRefusal(
                    *session, JSON::string(*request, "op", ""), JSON::string(*request, "action", ""));
                if (!(why.empty() || why == "guest" || why == "control" || why == "off" || why == "prelogon" ||
                      why == "bad")) {
                    __builtin_trap();
                }
            }
            continue;
        }
        tools.handleAgentMessage(*session, kind, body);
        if (kind == Msg::files) {
            if (auto request = JSON::parseObject(body)) {
                const JSON::Value reply = Tools::listFolder(JSON::int_(*request, "rid", 0),
                                                            JSON::string(*request, "path", ""));
                if (JSON::array(reply, "items").size() > Tools::kListMax) __builtin_trap();
                if (JSON::string(reply, "path", "").find_first_of(" \n") == 0) __builtin_trap();
            }
        }
    }
    // The browsing workers end before the next input; their session goes with them.
    bench->host->workers().stop();
    tools.agentSessionEnded(*session);
    {
        std::lock_guard<std::mutex> guard(tools.lock);
        if (!tools.agentStates.empty()) __builtin_trap();
    }
    if (fuzz::FakePty::open() != 0) __builtin_trap();
    {
        std::lock_guard<std::mutex> guard(tools.appsLock);
        if (tools.appsList.size() > Tools::kAppsMax) __builtin_trap();
    }
    bench->agentPlatform->clearCalls();
    session->link->close();
    bench->platform->clearRecords();
    return 0;
}
