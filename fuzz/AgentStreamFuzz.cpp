// A viewer's stream request (the body of kind 16) as the host opens a stream from it: whatever
// the body, the stream options stay inside their limits, and the same request twice keeps the
// stream it opened.
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "QXVell/HeadlessHostPlatform.h"
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/HostConfig.h"
#include "QXVellCore/host/VellHost.h"

using namespace qxvell;

namespace {

class QuietStream : public ScreenStream {
public:
    StreamRead nextFrame(int64_t) override { return StreamRead::ofTimeout(); }
    void reconfigure(std::optional<int64_t>, std::optional<int64_t>) override {}
    void requestKeyframe() override {}
    void repairRegions(const std::vector<MaskPixels>&) override {}
    int64_t defaultBitrate() const override { return 30000; }
    bool usingHardware() const override { return false; }
    int64_t frameCount() const override { return 0; }
    JSON::Value stats() const override { return JSON::Value::object(); }
    void close() override {}
    void setMask(const std::vector<MaskRect>&) override {}
};

class TwoDisplays : public NoAgentPlatform {
public:
    bool supportsControl() const override { return true; }
    bool supportsDraw() const override { return true; }
    bool supportsHevc() const override { return true; }
    bool supportsRepeat() const override { return true; }
    std::vector<MonitorInfo> monitors() override {
        return {MonitorInfo{0, 0, 0, 1920, 1080, true, "a", 60, 1, false, ""},
                MonitorInfo{1, 1920, 0, 2560, 1440, false, "b", 60, 2, false, ""}};
    }
    JSON::Value encoderInfo(const std::string&) override {
        return JSON::Value::object({{"heightMax", 2160}, {"fpsMax", 60}, {"encode", "gpu"}, {"mode", ""}});
    }
    std::shared_ptr<ScreenStream> openScreenStream(const StreamOptions& options) override {
        last = options;
        ++opened;
        return std::make_shared<QuietStream>();
    }
    StreamOptions last;
    int64_t opened = 0;
};

struct World {
    std::shared_ptr<TwoDisplays> platform = std::make_shared<TwoDisplays>();
    std::shared_ptr<VellHost> host;
    World() {
        char pattern[] = "/tmp/qxvell-fuzz-stream-XXXXXX";
        const std::filesystem::path dir = ::mkdtemp(pattern) ? pattern : "/tmp";
        auto desktop = std::make_shared<HeadlessHostPlatform>(dir, "fuzz", dir);
        host = VellHost::create(HostConfig("0.1.0", "", true, "QXVell", dir, "", "", "1.0"), desktop, platform);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    Agent& agent = *world.host->agent();
    const JSON::Value request = JSON::parseObject(ByteView(data, size)).value_or(JSON::Value::object());
    for (const char* path : {"relay", "p2p", "lan"}) {
        AgentSession session;
        session.path = path;
        session.relayGrant = size % 2 == 1;
        const int64_t before = world.platform->opened;
        agent.openStream(session, request);
        const int64_t opened = world.platform->opened;
        if (session.stream) {
            const StreamOptions& o = world.platform->last;
            if (o.width < 0 || o.width > 7680 || o.height < 0 || o.height > 4320) __builtin_trap();
            if (o.fps < 1 || o.fps > 60 || o.cache < 1 || o.cache > 1024) __builtin_trap();
            if (o.bitrate != 0 && (o.bitrate < 120 || o.bitrate > 500000)) __builtin_trap();
            if (o.monitor.index != 0 && o.monitor.index != 1) __builtin_trap();
            if (session.bitrate < 1 || session.bitrate > session.targetBitrate || session.targetBitrate > 500000) {
                __builtin_trap();
            }
        } else if (opened != before) {
            __builtin_trap();
        }
        // The same request again keeps the stream it opened.
        agent.openStream(session, request);
        if (world.platform->opened != opened) __builtin_trap();
    }
    return 0;
}
