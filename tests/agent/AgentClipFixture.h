#pragma once
// A host whose agent has live test controllers with a clipboard style of their own: what the
// clipboard tests of the host and of its clipboard service share.
#include <cstdio>

#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/tools/ClipSync.h"
#include "agent/AgentFixture.h"

namespace qxvell::test {

inline constexpr const char* kPeer = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

inline std::string textOf(const Link::Message& m) { return std::string(m.body.begin(), m.body.end()); }
inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

class AgentClipTest : public AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        platform->configure([](auto& a) {
            a.clipboard = ClipContent::ofText("host text");
            a.clipboardChangeCount = 5;
        });
        make();
        agent().running = true;
    }

    struct Viewer {
        std::shared_ptr<AgentSession> session;
        TestController* controller;
    };
    // A live controller with the given clipboard style; it wants the clipboard unless told not to.
    Viewer viewer(bool deferred, bool control, bool want = true) {
        char sid[17];
        std::snprintf(sid, sizeof sid, "%016x", 0x100 + next_++);
        auto session = addPending(sid, kPeer);
        auto& c = live(session);
        EXPECT_TRUE(c.send(Msg::clipWant, Bytes{uint8_t(want ? 1 : 0)}));
        EXPECT_TRUE(c.sendJSON(Msg::clipOp, JSON::Value::object({{"deferred", deferred}, {"image", true}})));
        if (control) {
            EXPECT_TRUE(c.send(Msg::control, Bytes{1}));
        }
        settle(c);
        return {session, &c};
    }
    // Everything the controller received before the answer to a ping sent now; all it sent
    // earlier has been handled by then.
    std::vector<Link::Message> settle(TestController& c) {
        std::vector<Link::Message> seen;
        const uint8_t marker = uint8_t(++marker_);
        EXPECT_TRUE(c.send(Msg::ping, Bytes{marker}));
        for (;;) {
            auto m = c.next(10000);
            if (!m) {
                ADD_FAILURE() << "no pong";
                return seen;
            }
            if (m->kind == Msg::pong && m->body == Bytes{marker}) return seen;
            if (m->kind != Msg::pong) seen.push_back(*m);
        }
    }
    static std::vector<JSON::Value> ops(const std::vector<Link::Message>& seen) {
        std::vector<JSON::Value> out;
        for (const auto& m : seen) {
            if (m.kind == Msg::clipOp) out.push_back(*JSON::parseObject(m.body));
        }
        return out;
    }
    static JSON::Value offer(int64_t id, int64_t kind, int64_t count) {
        return JSON::Value::object({{"op", "offer"}, {"id", id}, {"kind", kind}, {"count", count}});
    }
    static JSON::Value data(int64_t id, int64_t kind) {
        return JSON::Value::object({{"op", "data"}, {"id", id}, {"kind", kind}});
    }

    int next_ = 0;
    int marker_ = 0;
};

}  // namespace qxvell::test
