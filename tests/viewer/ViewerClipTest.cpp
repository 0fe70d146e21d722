// The viewer's side of clipboard sync against a scripted host: the mode it states, its offers and
// answers to the host's reads, and what it takes from the host.
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/tools/ClipSync.h"
#include "support/ForeignHost.h"
#include "support/InputRecords.h"
#include "viewer/ViewerFixture.h"

namespace qxvell::test {
namespace {

constexpr const char* kAllClip = R"({"caps":["control2","clip1","clip2","clip3","clip4"]})";

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

class ViewerClipTest : public ViewerFixture {
protected:
    void TearDown() override {
        ViewerFixture::TearDown();
        foreign.reset();
    }
    // A live, controlled main session of B on a scripted host with that welcome.
    std::shared_ptr<ViewSession> controlled(const char* welcome, std::vector<std::string> peers = {kDeviceB}) {
        foreign = std::make_unique<ForeignHost>(*JSON::parseText(welcome));
        make();
        foreign->attach(viewer());
        // Controlled from the start, so the link's own start states the mode once.
        foreign->beforeWelcome([&] {
            if (auto s = viewer().sessionAt(0)) s->controlled = true;
        });
        const int64_t slot = JSON::int_(viewer().open(kDeviceB, JSON::Value::object()), "slot", -1);
        auto session = viewer().sessionAt(slot);
        if (!session || !waitUntil([&] { return session->clipWantOn.load(); })) return nullptr;
        viewer().applyControlPeers(peers);
        return session;
    }
    // The clipboard messages (kinds 64 to 68) the host gets before a marker queued now behind them.
    std::vector<Link::Message> clipMessages(ViewSession& session) {
        viewer().sendInputAt(session.slot, rec(2, 0, 0, 4321, 0));
        std::vector<Link::Message> out;
        while (auto m = foreign->next(10000)) {
            if (m->kind == Msg::input && m->body == rec(2, 0, 0, 4321, 0)) return out;
            if (m->kind >= Msg::clipText && m->kind <= Msg::clipOp) out.push_back(*m);
        }
        ADD_FAILURE() << "the marker never came";
        return out;
    }
    static JSON::Value op(const Link::Message& m) { return JSON::parseObject(m.body).value_or(JSON::Value()); }
    int64_t count() { return platform->answers().clipboardChangeCount; }

    std::unique_ptr<ForeignHost> foreign;
};

TEST_F(ViewerClipTest, TheModeGoesOnOnceAndOffWithACancel) {
    platform->configure([](auto& a) { a.supportsClipboardFiles = true; });
    auto session = controlled(kAllClip);
    ASSERT_TRUE(session);
    viewer().syncClipboardMode(*session, true);
    auto seen = clipMessages(*session);
    ASSERT_EQ(seen.size(), 2u) << "the empty clipboard is not offered";
    EXPECT_EQ(seen[0].kind, Msg::clipWant);
    EXPECT_EQ(seen[0].body, Bytes{1});
    EXPECT_EQ(op(seen[1]), JSON::Value::object({{"deferred", true}, {"files", true}, {"image", true}}));

    viewer().applyControlPeers({});
    seen = clipMessages(*session);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(op(seen[0]), JSON::Value::object({{"op", "cancel"}}));
    EXPECT_EQ(seen[1].kind, Msg::clipWant);
    EXPECT_EQ(seen[1].body, Bytes{0});
}

TEST_F(ViewerClipTest, AViewerWithoutPromisesStatesItWantsContentPushed) {
    auto session = controlled(kAllClip);
    ASSERT_TRUE(session);
    auto seen = clipMessages(*session);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(op(seen[1]), JSON::Value::object({{"deferred", false}, {"files", true}, {"image", true}}));

    // Its pushed text is taken, and not pushed back at the next paste.
    ASSERT_TRUE(foreign->send(Msg::clipText, bytesOf("from the host")));
    ASSERT_TRUE(waitUntil([&] { return platform->answers().clipboard == ClipContent::ofText("from the host"); }));
    viewer().sendClipText(*session, "from the host");
    EXPECT_TRUE(clipMessages(*session).empty());
}

TEST_F(ViewerClipTest, TextFromAHostThatIsNotThePrimaryDeviceIsIgnored) {
    auto session = controlled(R"({"caps":["clip1","clip2","clip3"]})", {kDeviceC, kDeviceB});
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->controlled);
    clipMessages(*session);
    ASSERT_TRUE(foreign->send(Msg::clipText, bytesOf("not primary")));
    // A read the viewer answers marks the text as handled.
    ASSERT_TRUE(foreign->sendJSON(Msg::clipOp, JSON::Value::object({{"op", "read"}, {"id", -5}})));
    ASSERT_TRUE(foreign->nextOf(Msg::clipOp, 10000));
    viewer().applyControlPeers({kDeviceB});
    ASSERT_TRUE(foreign->send(Msg::clipText, bytesOf("primary")));
    ASSERT_TRUE(waitUntil([&] { return !platform->callsNamed("writeClipboardText").empty(); }));
    const auto writes = platform->callsNamed("writeClipboardText");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].args, JSON::Value::array({"primary"}));
}

TEST_F(ViewerClipTest, ADeferredViewerTakesTextOnlyAsTheAnswerToAPaste) {
    platform->configure([](auto& a) { a.supportsClipboardFiles = true; });
    auto session = controlled(kAllClip);
    ASSERT_TRUE(session);
    clipMessages(*session);
    ASSERT_TRUE(foreign->send(Msg::clipText, bytesOf("unasked")));
    ASSERT_TRUE(foreign->sendJSON(Msg::clipOp, JSON::Value::object({{"op", "offer"}, {"id", 5}, {"kind", 9}, {"count", 1}})));
    ASSERT_TRUE(waitUntil([&] { return !platform->callsNamed("offerPromisedClipboard").empty(); }));
    EXPECT_EQ(platform->callsNamed("offerPromisedClipboard")[0].args, JSON::Value::array({3, 1})) << "kind 9 is files";
    EXPECT_TRUE(platform->callsNamed("writeClipboardText").empty());

    ASSERT_TRUE(foreign->sendJSON(Msg::clipOp, JSON::Value::object({{"op", "offer"}, {"id", 6}, {"kind", 1}, {"count", 1}})));
    ASSERT_TRUE(waitUntil([&] { return platform->callsNamed("offerPromisedClipboard").size() == 2; }));
    auto fetch = platform->promisedFetch();
    ASSERT_TRUE(fetch);
    std::optional<ClipContent> pasted;
    NamedThread paste("test-paste", [&] { pasted = fetch(); });
    auto read = foreign->nextOf(Msg::clipOp, 10000);
    ASSERT_TRUE(read);
    EXPECT_EQ(op(*read), JSON::Value::object({{"id", 6}, {"kind", 1}, {"op", "read"}}));
    ASSERT_TRUE(foreign->sendJSON(Msg::clipOp, JSON::Value::object({{"op", "data"}, {"id", 6}, {"kind", 1}})));
    ASSERT_TRUE(foreign->send(Msg::clipText, bytesOf("the answer")));
    paste.join();
    EXPECT_EQ(pasted, ClipContent::ofText("the answer"));
    EXPECT_TRUE(platform->callsNamed("writeClipboardText").empty());

    // An answer of kind 0 ends the next paste at once.
    const int64_t began = Clock::ms();
    NamedThread empty("test-paste", [&] { pasted = fetch(); });
    ASSERT_TRUE(foreign->nextOf(Msg::clipOp, 10000));
    ASSERT_TRUE(foreign->sendJSON(Msg::clipOp, JSON::Value::object({{"op", "data"}, {"id", 6}, {"kind", 0}})));
    empty.join();
    EXPECT_EQ(pasted, ClipContent::none());
    EXPECT_LT(Clock::ms() - began, ClipSync::kFetchWaitMs / 2);
}

// A copy that lands while the clipboard is being read is offered under its own count on the
// next look; filed under the older content, it would never be offered at all.
TEST_F(ViewerClipTest, ACopyLandingWhileTheClipboardIsReadIsOfferedNextTime) {
    auto session = controlled(R"({"caps":["clip1","clip2","clip3"]})");
    ASSERT_TRUE(session);
    clipMessages(*session);
    platform->copy(ClipContent::ofText("first"));
    const int64_t before = count();
    auto fake = platform;
    platform->configure([fake](auto& a) {
        a.duringClipboardRead = [fake] { fake->copy(ClipContent::ofFiles({"/tmp/a", "/tmp/b"})); };
    });
    viewer().offerClipboard(*session);
    viewer().offerClipboard(*session);
    const auto seen = clipMessages(*session);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(JSON::int_(op(seen[0]), "id", 0), before);
    EXPECT_EQ(op(seen[1]), JSON::Value::object({{"count", 2}, {"id", count()}, {"kind", 3}, {"op", "offer"}}));
}

TEST_F(ViewerClipTest, AHostsReadGetsTheContentOrNothingAndAFreshOffer) {
    auto session = controlled(R"({"caps":["clip1","clip2","clip3"]})");
    ASSERT_TRUE(session);
    clipMessages(*session);
    platform->copy(ClipContent::ofText("mine"));
    viewer().offerClipboard(*session);
    viewer().offerClipboard(*session);
    const int64_t now = count();
    auto seen = clipMessages(*session);
    ASSERT_EQ(seen.size(), 1u) << "one offer per clipboard state";
    EXPECT_EQ(op(seen[0]), JSON::Value::object({{"count", 1}, {"id", now}, {"kind", 1}, {"op", "offer"}}));

    ASSERT_TRUE(foreign->sendJSON(Msg::clipOp, JSON::Value::object({{"op", "read"}, {"id", now}})));
    auto data = foreign->nextOf(Msg::clipOp, 10000);
    ASSERT_TRUE(data);
    EXPECT_EQ(op(*data), JSON::Value::object({{"id", now}, {"kind", 1}, {"op", "data"}}));
    auto text = foreign->nextOf(Msg::clipText, 10000);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->body, bytesOf("mine"));

    ASSERT_TRUE(foreign->sendJSON(Msg::clipOp, JSON::Value::object({{"op", "read"}, {"id", now - 1}})));
    auto stale = foreign->nextOf(Msg::clipOp, 10000);
    auto fresh = foreign->nextOf(Msg::clipOp, 10000);
    ASSERT_TRUE(stale && fresh);
    EXPECT_EQ(op(*stale), JSON::Value::object({{"id", now - 1}, {"kind", 0}, {"op", "data"}}));
    EXPECT_EQ(op(*fresh), JSON::Value::object({{"count", 1}, {"id", now}, {"kind", 1}, {"op", "offer"}}));
}

}  // namespace
}  // namespace qxvell::test
