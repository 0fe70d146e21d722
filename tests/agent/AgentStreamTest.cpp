// Opening a session's stream from the viewer's request, and the host status the viewer gets.
#include <cstdlib>

#include "QXVellCore/connect/Account.h"
#include "QXVellCore/link/Link.h"
#include "agent/AgentFixture.h"

namespace qxvell::test {
namespace {

constexpr const char* kSid = "0123456789abcdef";
constexpr const char* kPeer = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

class AgentStreamTest : public AgentFixture {
protected:
    std::shared_ptr<AgentSession> bare(const std::string& path) {
        auto session = std::make_shared<AgentSession>();
        session->peer = kPeer;
        session->path = path;
        return session;
    }
    static JSON::Value encoder(int64_t heightMax, int64_t fpsMax) {
        return JSON::Value::object({{"heightMax", heightMax}, {"fpsMax", fpsMax}, {"encode", "gpu"}, {"mode", ""}});
    }
};

MonitorInfo display(int64_t index, int64_t w, int64_t h) {
    return MonitorInfo{index, index * w, 0, w, h, index == 0, "Display " + std::to_string(index), 60, uint32_t(index + 1),
                       false, ""};
}

TEST_F(AgentStreamTest, RequestsBecomeStreamOptionsAndBitrates) {
    struct Case {
        const char* name;
        std::string path;
        JSON::Value request;
        int64_t heightMax = 0, fpsMax = 60, defaultBitrate = 4000, relayRate = 0;
        bool relayGrant = false;
        std::string os;
        // Expected
        int64_t width, height, fps, optionBitrate, monitor;
        std::string render, codec;
        int64_t target, bitrate;
    };
    const auto req = [](std::initializer_list<std::pair<std::string_view, JSON::Value>> m) {
        return JSON::Value::object(m);
    };
    const Case cases[] = {
        {"a too large size meets the encoder's height", "relay", req({{"width", 4000}, {"height", 3000}}), 2160, 60,
         4000, 0, false, "", 3840, 2160, 15, 0, 0, "video", "h264", 4000, 1200},
        {"no size meets it too", "relay", req({}), 2160, 60, 4000, 0, false, "", 3840, 2160, 15, 0, 0, "video", "h264",
         4000, 1200},
        {"sizes are clamped", "relay", req({{"width", 9000}, {"height", -4}}), 0, 60, 4000, 0, false, "", 7680, 0, 15,
         0, 0, "video", "h264", 4000, 1200},
        {"fps 0 is 1", "relay", req({{"fps", 0}}), 0, 60, 4000, 0, false, "", 0, 0, 1, 0, 0, "video", "h264", 4000,
         1200},
        {"fps 120 meets fpsMax 60", "relay", req({{"fps", 120}}), 0, 60, 4000, 0, false, "", 0, 0, 60, 0, 0, "video",
         "h264", 4000, 1200},
        {"bitrate 50 is raised to 120", "p2p", req({{"bitrate", 50}}), 0, 60, 4000, 0, false, "", 0, 0, 15, 120, 0,
         "video", "h264", 120, 120},
        {"bitrate 900000 is cut to 500000", "p2p", req({{"bitrate", 900000}}), 0, 60, 4000, 0, false, "", 0, 0, 15,
         500000, 0, "video", "h264", 500000, 500000},
        {"draw ignores the bitrate asked for", "p2p", req({{"render", "draw"}, {"bitrate", 9000}}), 2160, 60, 4000, 0,
         false, "", 0, 0, 15, 0, 0, "draw", "h264", 12000, 12000},
        {"display 20 is 15, on two displays the first", "p2p", req({{"monitor", 20}}), 0, 60, 4000, 0, false, "", 0,
         0, 15, 0, 0, "video", "h264", 12000, 12000},
        {"display 1 is the second", "p2p", req({{"monitor", 1}}), 0, 60, 4000, 0, false, "", 0, 0, 15, 0, 1, "video",
         "h264", 12000, 12000},
        {"HEVC when the platform has it", "p2p", req({{"codec", "HEVC"}}), 0, 60, 4000, 0, false, "", 0, 0, 15, 0, 0,
         "video", "h265", 12000, 12000},
        {"relay without a rate starts at 1200", "relay", req({}), 0, 60, 8000, 0, false, "", 0, 0, 15, 0, 0, "video",
         "h264", 8000, 1200},
        {"relay with a rate and a grant", "relay", req({}), 0, 60, 8000, 6000, true, "", 0, 0, 15, 0, 0, "video",
         "h264", 4800, 1500},
        {"relay with a rate and no grant", "relay", req({}), 0, 60, 8000, 6000, false, "", 0, 0, 15, 0, 0, "video",
         "h264", 4800, 1200},
        {"relay with a small rate and a grant", "relay", req({}), 0, 60, 8000, 4000, true, "", 0, 0, 15, 0, 0, "video",
         "h264", 3200, 1200},
        {"a genuine LAN peer gets six times, at most 150000", "lan", req({}), 0, 60, 30000, 0, false, "", 0, 0, 15, 0,
         0, "video", "h264", 150000, 150000},
        {"a phone on p2p gets twice", "p2p", req({}), 0, 60, 4000, 0, false, "iOS 17.2", 0, 0, 15, 0, 0, "video",
         "h264", 8000, 8000},
        {"an Android tablet gets twice", "p2p", req({}), 0, 60, 4000, 0, false, "ANDROID 14", 0, 0, 15, 0, 0, "video",
         "h264", 8000, 8000},
        {"a computer on p2p gets three times", "p2p", req({}), 0, 60, 4000, 0, false, "macOS 14", 0, 0, 15, 0, 0,
         "video", "h264", 12000, 12000},
        {"a small picture is not in focus: the default", "p2p", req({{"width", 800}}), 0, 60, 4000, 0, false, "", 800,
         0, 15, 0, 0, "video", "h264", 4000, 4000},
    };
    make();
    agentPlatform->configure([](auto& a) {
        a.monitors = {display(0, 1920, 1080), display(1, 2560, 1440)};
        a.supportsDraw = true;
        a.supportsHevc = true;
    });
    size_t opened = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        agentPlatform->configure([&](auto& a) {
            a.encoderInfo = encoder(c.heightMax, c.fpsMax);
            a.streamDefaultBitrate = c.defaultBitrate;
        });
        {
            auto& account = *host->account();
            std::lock_guard<std::mutex> guard(account.lock);
            account.relayRateKbps = c.relayRate;
            account.devices = JSON::Value::array({JSON::Value::object({{"id", kPeer}, {"os", c.os}})});
        }
        auto session = bare(c.path);
        session->relayGrant = c.relayGrant;
        agent().openStream(*session, c.request);
        const auto streams = agentPlatform->streams();
        ASSERT_EQ(streams.size(), ++opened);
        const auto& stream = streams.back();
        const StreamOptions& o = stream->options();
        EXPECT_EQ(o.width, c.width);
        EXPECT_EQ(o.height, c.height);
        EXPECT_EQ(o.fps, c.fps);
        EXPECT_EQ(o.bitrate, c.optionBitrate);
        EXPECT_EQ(o.monitor.index, c.monitor);
        EXPECT_EQ(o.render, c.render);
        EXPECT_EQ(o.codec, c.codec);
        EXPECT_EQ(o.hardware, "auto");
        std::lock_guard<std::mutex> guard(session->streamLock);
        EXPECT_EQ(session->targetBitrate, c.target);
        EXPECT_EQ(session->bitrate, c.bitrate);
        EXPECT_EQ(session->fps, c.fps);
        ASSERT_FALSE(stream->reconfigures().empty());
        EXPECT_EQ(stream->reconfigures().back(), std::make_pair(std::optional<int64_t>(), std::optional<int64_t>(c.bitrate)));
    }
}

TEST_F(AgentStreamTest, AnIdenticalRequestRetunesAndAFocusChangeReplaces) {
    make();
    agentPlatform->configure([](auto& a) {
        a.supportsRepeat = true;
        a.encoderInfo = JSON::Value::object({{"encode", "gpu"}, {"mode", "gpu"}});
    });
    auto session = bare("p2p");
    const JSON::Value request = JSON::Value::object({{"fps", 30}, {"bitrate", 6000}, {"ack", true}});
    agent().openStream(*session, request);
    auto first = agentPlatform->streams().at(0);
    EXPECT_TRUE(first->options().repeatFrames);
    EXPECT_TRUE(first->options().profileHigh);
    EXPECT_EQ(first->options().hardware, "on");
    EXPECT_TRUE(session->ackOn.load());

    session->ackReset = false;
    agent().openStream(*session, request);
    ASSERT_EQ(agentPlatform->streams().size(), 1u);
    EXPECT_FALSE(first->isClosed());
    using Tune = std::pair<std::optional<int64_t>, std::optional<int64_t>>;
    EXPECT_EQ(first->reconfigures(), (std::vector<Tune>{{std::nullopt, 6000}, {30, 6000}, {std::nullopt, 6000}}));
    EXPECT_FALSE(session->ackReset.load()) << "a kept stream keeps its frames in flight";

    JSON::Value unfocused = request;
    unfocused.set("focus", false);
    agent().openStream(*session, unfocused);
    ASSERT_EQ(agentPlatform->streams().size(), 2u);
    EXPECT_TRUE(first->isClosed());
    auto second = agentPlatform->streams().at(1);
    EXPECT_FALSE(second->options().repeatFrames);
    EXPECT_FALSE(second->options().profileHigh);
    EXPECT_TRUE(session->ackReset.load());

    agent().openStream(*session, JSON::Value::object({{"on", false}}));
    EXPECT_TRUE(second->isClosed());
    std::lock_guard<std::mutex> guard(session->streamLock);
    EXPECT_FALSE(session->stream);
    EXPECT_FALSE(JSON::bool_(session->config, "on", true)) << "the request is kept";
}

TEST_F(AgentStreamTest, WithoutADisplayOrAStreamNothingOpensAndTheReasonIsLogged) {
    make();
    agentPlatform->configure([](auto& a) { a.monitors.clear(); });
    auto session = bare("p2p");
    agent().openStream(*session, JSON::Value::object({{"fps", 30}}));
    EXPECT_TRUE(agentPlatform->streams().empty());
    {
        std::lock_guard<std::mutex> guard(session->streamLock);
        EXPECT_EQ(JSON::int_(session->config, "fps", 0), 30) << "kept for the pump's retry";
    }
    agentPlatform->configure([](auto& a) {
        a.monitors = {display(0, 1920, 1080)};
        a.opensStreams = false;
        a.streamError = "抓不到屏幕";
    });
    agent().openStream(*session, JSON::Value::object());
    EXPECT_NE(logText().find("[被控] 屏幕流打不开：抓不到屏幕"), std::string::npos);

    auto files = bare("p2p");
    files->mode = "file";
    agentPlatform->configure([](auto& a) { a.opensStreams = true; });
    agent().openStream(*files, JSON::Value::object());
    EXPECT_TRUE(agentPlatform->streams().empty()) << "a file session never streams";
}

TEST_F(AgentStreamTest, AnAuxRequestMakesTheSessionAuxOnce) {
    make();
    auto session = bare("p2p");
    session->controlling = true;
    session->audioWant = true;
    agent().openStream(*session, JSON::Value::object({{"aux", true}, {"monitor", 4}}));
    EXPECT_TRUE(session->aux.load());
    EXPECT_FALSE(session->controlling);
    EXPECT_FALSE(session->audioWant.load());
    EXPECT_NE(logText().find("[被控] 副会话：只看第 4 块屏（p2p）"), std::string::npos);
    EXPECT_EQ(journalCount("Agent.updatePrivacy false"), 1u);
    agent().openStream(*session, JSON::Value::object());
    EXPECT_TRUE(session->aux.load()) << "a later request without aux leaves it aux";
}

TEST_F(AgentStreamTest, HelloIsAnsweredWithTheNineteenKeysAndRenderSwitchesSendTheStatus) {
    make();
    agent().running = true;
    agentPlatform->configure([](auto& a) {
        a.supportsDraw = true;
        a.monitors = {display(0, 1920, 1080), display(1, 2560, 1440)};
    });
    auto session = addPending(kSid, kPeer);
    TestController& controller = live(session);

    ASSERT_TRUE(controller.send(Msg::hello, Bytes{}));
    auto welcome = controller.nextOfKind(Msg::welcome, 10000);
    ASSERT_TRUE(welcome);
    auto info = JSON::parseObject(welcome->body);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->keys(), (std::vector<std::string>{"caps", "control", "display", "drawCarrier", "driver", "encoder",
                                                      "fg", "lockView", "lockWhy", "monitor", "monitors", "name", "os",
                                                      "pad", "render", "screen", "secure", "update", "version"}));
    EXPECT_EQ(JSON::string(*info, "name", ""), "test-box");
    EXPECT_EQ(JSON::string(*info, "version", ""), "0.1.0");
    EXPECT_EQ(JSON::string(*info, "render", ""), "video");
    EXPECT_EQ(JSON::array(*info, "monitors").size(), 2u);
    EXPECT_EQ(JSON::int_(*JSON::dict(*info, "screen"), "w", 0), 1920);

    for (const char* render : {"draw", "video"}) {
        SCOPED_TRACE(render);
        ASSERT_TRUE(controller.sendJSON(Msg::streamConfig, JSON::Value::object({{"render", render}, {"ack", true}})));
        auto status = controller.nextOfKind(Msg::config, 10000);
        ASSERT_TRUE(status);
        EXPECT_EQ(JSON::string(*JSON::parseObject(status->body), "render", ""), render);
        EXPECT_EQ(session->ackSeen.load(), 0);
    }
    // A change of display is told to a viewer that saw the status already.
    ASSERT_TRUE(controller.sendJSON(Msg::streamConfig, JSON::Value::object({{"monitor", 1}})));
    auto status = controller.nextOfKind(Msg::config, 10000);
    ASSERT_TRUE(status);
    EXPECT_EQ(JSON::int_(*JSON::parseObject(status->body), "monitor", -1), 1);
    EXPECT_EQ(JSON::int_(*JSON::dict(*JSON::parseObject(status->body), "screen"), "w", 0), 2560);
}

TEST_F(AgentStreamTest, TheStatusDescribesTheAnnouncedDisplayAndTheLockState) {
    make();
    agentPlatform->configure([](auto& a) { a.monitors = {display(0, 1920, 1080), display(1, 2560, 1440)}; });
    auto session = bare("p2p");
    {
        std::lock_guard<std::mutex> guard(session->streamLock);
        session->monitor = display(3, 800, 600);
    }
    JSON::Value info = agent().hostInfo(*session);
    EXPECT_EQ(JSON::int_(info, "monitor", -1), 3);
    EXPECT_EQ(JSON::int_(*JSON::dict(info, "screen"), "w", 0), 1920) << "a display no longer there: the first";
    EXPECT_EQ(session->monitorSent, 3);

    struct Case {
        SecureState state;
        bool lockView;
        std::string why;
    };
    for (const Case& c : {Case{{false, true}, false, ""}, Case{{true, true}, true, ""}, Case{{true, false}, false, "unsupported"}}) {
        agentPlatform->configure([&](auto& a) { a.lockState = c.state; });
        info = agent().hostInfo(*session);
        EXPECT_EQ(JSON::bool_(info, "secure", !c.state.secure), c.state.secure);
        EXPECT_EQ(JSON::bool_(info, "lockView", !c.lockView), c.lockView);
        EXPECT_EQ(JSON::string(info, "lockWhy", "?"), c.why);
        EXPECT_EQ(session->secureSent, c.state);
    }

    agentPlatform->configure([](auto& a) { a.monitors.clear(); });
    info = agent().hostInfo(*bare("p2p"));
    EXPECT_EQ(JSON::int_(info, "monitor", -1), 0);
    EXPECT_EQ(JSON::int_(*JSON::dict(info, "screen"), "w", -1), 0);
    EXPECT_EQ(JSON::int_(*JSON::dict(info, "screen"), "h", -1), 0);
}

TEST_F(AgentStreamTest, CapsOffSwitchesTokensOffOnlyInDeveloperBuilds) {
    ::setenv("QXVELL_CAPS_OFF", "hevc1,hdroff1", 1);
    agentPlatform->configure([](auto& a) {
        a.supportsHevc = true;
        a.supportsHdrOff = true;
    });
    const auto has = [](const std::vector<std::string>& caps, const char* token) {
        return std::find(caps.begin(), caps.end(), token) != caps.end();
    };
    make(false, true);
    auto caps = agent().capabilities();
#ifdef QXVELL_DEV
    EXPECT_FALSE(has(caps, "hevc1"));
    EXPECT_FALSE(has(caps, "hdroff1"));
    EXPECT_FALSE(has(caps, "display1")) << "a step switched off adds nothing";
#endif
    agent().stop();
    host.reset();

    make(false, false);
    caps = agent().capabilities();
    ::unsetenv("QXVELL_CAPS_OFF");
    EXPECT_TRUE(has(caps, "hevc1"));
    EXPECT_TRUE(has(caps, "hdroff1"));

    agentPlatform->configure([](auto& a) { a.supportsControl = false; });
    EXPECT_EQ(agent().capabilities(), std::vector<std::string>{"ack"});
}

}  // namespace
}  // namespace qxvell::test
