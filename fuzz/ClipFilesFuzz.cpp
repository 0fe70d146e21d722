// Clipboard file messages (kind 67) with any body into both sides of a host on fake platforms,
// and "done" lists straight into applying a batch, over a staging folder of its own. Records
// (two-byte length each) are a target byte and a JSON body: 0 a controller's view session, 1 its
// file session, 2 a view session of this viewer, 3 its file session pulling batch 0a1b2c3d, 4 the
// body as "done" and offer of that batch (or of its "id"). The first record's target byte, bit 3,
// marks the controller as sharing by offers. Nothing may appear outside the batch folders.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FakePty.h"
#include "FuzzHost.h"
#include "FuzzInput.h"
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/HostConfig.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/StagingFolder.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/viewer/ViewSession.h"
#include "QXVellCore/viewer/Viewer.h"
#include "fuzz/BufferStream.h"
#include "support/FakeAgentPlatform.h"
#include "support/FakeHostPlatform.h"

using namespace qxvell;
namespace fs = std::filesystem;

namespace {

const std::string kPeer(32, 'b');
const std::string kBatch = "0a1b2c3d";

struct Bench {
    std::shared_ptr<test::FakeHostPlatform> platform = std::make_shared<test::FakeHostPlatform>();
    std::shared_ptr<VellHost> host;
    fs::path dir;

    Bench() {
        char pattern[] = "/tmp/qxvell-fuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) std::abort();
        dir = made;
        ::setenv("QXVELL_CLIP_DIR", (dir / "staging").c_str(), 1);
        platform->configure([&](auto& a) {
            a.dataDirectory = dir / "data";
            a.receiveDirectory = dir / "recv";
            a.supportsClipboardFiles = true;
        });
        HostConfig config("0.1.0", "", true, "QXVell", dir / "ui", "", "", "1.0");
        host = VellHost::create(std::move(config), platform, std::make_shared<test::FakeAgentPlatform>());
        std::lock_guard<std::recursive_mutex> guard(host->viewer()->lock);
        host->viewer()->primary = kPeer;
    }
    fs::path folder() const { return dir; }
};

std::shared_ptr<Link> memoryLink() {
    const Bytes key(32, 1);
    return Link::init(std::make_shared<fuzz::BufferStream>(), "relay", key, key);
}

std::shared_ptr<AgentSession> controller(const std::string& mode) {
    auto session = std::make_shared<AgentSession>();
    session->mode = mode;
    session->peer = kPeer;
    session->link = memoryLink();
    session->state = AgentSession::State::live;
    session->controlling = true;
    session->clipWant = true;
    return session;
}

std::shared_ptr<ViewSession> hostSession(const std::string& mode) {
    auto session = ViewSession::init(0, kPeer, mode, JSON::Value::object(), -1);
    session->link = memoryLink();
    session->welcome.set(JSON::Value::object({{"caps", JSON::Value::array({"clip1", "clip2", "clip3", "clip4"})}}));
    session->controlled = mode == "view";
    session->state = ViewSession::State::live;
    return session;
}

// Everything below the folder lies in the data folder or in a batch folder of the staging folder.
void checkTree(const fs::path& root) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const fs::path relative = fs::relative(it->path(), root, error);
        auto part = relative.begin();
        if (part == relative.end()) continue;
        const std::string top = part->string();
        if (top == "data" || top == "ui") continue;
        if (top != "staging") std::abort();
        if (++part == relative.end()) continue;
        if (!StagingFolder::isBatchName(part->string())) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Bench* bench = &fuzz::lastingWorld<Bench>();
    Tools& tools = *bench->host->tools();
    auto view = controller("view");
    auto file = controller("file");
    auto hostView = hostSession("view");
    auto hostFile = hostSession("file");
    auto state = std::make_shared<ViewTools>();
    state->clipPull = kBatch;
    state->clipJob = std::make_shared<ClipJob>();
    state->clipJob->dir = "in";
    state->clipJob->peer = kPeer;
    hostFile->toolState = state;

    fuzz::Records records(data, size);
    bool first = true;
    while (auto record = records.next()) {
        if (record->empty()) continue;
        const uint8_t target = (*record)[0];
        if (first) {
            std::lock_guard<std::mutex> guard(view->clipLock);
            view->clipRemoteDeferred = (target & 8) != 0;
            first = false;
        }
        const Bytes body(record->begin() + 1, record->end());
        switch (target % 5) {
            case 0: tools.handleAgentMessage(*view, Msg::clipFiles, body); break;
            case 1: tools.handleAgentMessage(*file, Msg::clipFiles, body); break;
            case 2: tools.handleViewMessage(*hostView, Msg::clipFiles, body); break;
            case 3: tools.handleViewMessage(*hostFile, Msg::clipFiles, body); break;
            default:
                if (auto done = JSON::parseObject(body)) {
                    (void)tools.applyClipBatch(JSON::string(*done, "id", kBatch), *done, *done, kPeer, std::nullopt,
                                               nullptr);
                }
                break;
        }
        checkTree(bench->dir);
    }
    bench->host->workers().stop();
    tools.agentSessionEnded(*view);
    tools.agentSessionEnded(*file);
    bench->platform->clearRecords();
    return 0;
}
