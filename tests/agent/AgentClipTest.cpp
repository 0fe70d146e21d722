// Clipboard sync between the host and its controllers: direct pushes without echoes, offers to
// deferred controllers, reads of current and stale revisions, promises and the "clipboard" switch.
#include "agent/AgentClipFixture.h"

namespace qxvell::test {
namespace {

TEST_F(AgentClipTest, ADirectViewerGetsHostTextOnceAndNeverItsOwnBack) {
    auto v = viewer(false, true);
    agent().queueClipText("copied on the host");
    agent().sendClipDue(*v.session);
    agent().sendClipDue(*v.session);
    auto seen = settle(*v.controller);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, Msg::clipText);
    EXPECT_EQ(textOf(seen[0]), "copied on the host");

    // The viewer's own text goes onto the local clipboard and does not come back.
    ASSERT_TRUE(v.controller->send(Msg::clipText, bytesOf("from the viewer")));
    settle(*v.controller);
    EXPECT_EQ(platform->answers().clipboard, ClipContent::ofText("from the viewer"));
    agent().queueClipText("from the viewer");
    agent().sendClipDue(*v.session);
    EXPECT_TRUE(settle(*v.controller).empty());

    // Images likewise, by digest.
    const Bytes png(64, 0x42);
    agent().queueClipImage(png);
    agent().sendClipDue(*v.session);
    seen = settle(*v.controller);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, Msg::clipImage);
    agent().queueClipImage(png);
    agent().sendClipDue(*v.session);
    EXPECT_TRUE(settle(*v.controller).empty());
}

TEST_F(AgentClipTest, SizeLimitsOfTheViewersContent) {
    auto v = viewer(false, true);
    ASSERT_TRUE(v.controller->send(Msg::clipImage, Bytes(7, 1)));
    ASSERT_TRUE(v.controller->send(Msg::clipText, Bytes(1048577, 'a')));
    settle(*v.controller);
    EXPECT_TRUE(platform->callsNamed("writeClipboardImage").empty());
    EXPECT_TRUE(platform->callsNamed("writeClipboardText").empty());
    ASSERT_TRUE(v.controller->send(Msg::clipImage, Bytes(8, 1)));
    settle(*v.controller);
    EXPECT_EQ(platform->callsNamed("writeClipboardImage").size(), 1u);
}

TEST_F(AgentClipTest, OffersGoOncePerRevisionToControllingDeferredPrimaryViewers) {
    auto wanted = viewer(true, true);
    auto watching = viewer(true, false);
    auto direct = viewer(false, true);
    auto uninterested = viewer(true, true, false);
    auto secondary = viewer(true, true);
    secondary.session->aux = true;

    agent().offerClipboard();
    agent().offerClipboard();
    EXPECT_EQ(ops(settle(*wanted.controller)), std::vector<JSON::Value>{offer(5, 1, 1)});
    for (auto* other : {&watching, &direct, &uninterested, &secondary}) {
        EXPECT_TRUE(settle(*other->controller).empty());
    }

    platform->configure([](auto& a) {
        a.clipboard = ClipContent::ofFiles({"/a", "/b"});
        a.clipboardChangeCount = 6;
    });
    agent().offerClipboard();
    EXPECT_EQ(ops(settle(*wanted.controller)), std::vector<JSON::Value>{offer(6, 3, 2)});
}

TEST_F(AgentClipTest, AReadIsServedForTheCurrentRevisionAndAnsweredAnewForAStaleOne) {
    auto v = viewer(true, true);
    ASSERT_TRUE(v.controller->sendJSON(Msg::clipOp, JSON::Value::object({{"op", "read"}, {"id", 5}})));
    auto seen = settle(*v.controller);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(*JSON::parseObject(seen[0].body), data(5, 1));
    EXPECT_EQ(seen[1].kind, Msg::clipText);
    EXPECT_EQ(textOf(seen[1]), "host text");

    // Offered at 5 already: a stale read resets that, so the current content is offered again.
    agent().offerClipboard();
    settle(*v.controller);
    ASSERT_TRUE(v.controller->sendJSON(Msg::clipOp, JSON::Value::object({{"op", "read"}, {"id", 3}})));
    EXPECT_EQ(ops(settle(*v.controller)), (std::vector<JSON::Value>{data(3, 0), offer(5, 1, 1)}));

    // Files go through the tools' file offer.
    platform->configure([](auto& a) {
        a.clipboard = ClipContent::ofFiles({"/x/report.pdf"});
        a.clipboardChangeCount = 7;
    });
    ASSERT_TRUE(v.controller->sendJSON(Msg::clipOp, JSON::Value::object({{"op", "read"}, {"id", 7}})));
    settle(*v.controller);
    EXPECT_TRUE(waitJournal(R"(Tools.agentOfferClipFiles [/x/report.pdf] {"id":7,"kind":3,"op":"data"} 7)"));

    // A viewer that does not control is not served.
    ASSERT_TRUE(v.controller->send(Msg::control, Bytes{0}));
    ASSERT_TRUE(v.controller->sendJSON(Msg::clipOp, JSON::Value::object({{"op", "read"}, {"id", 7}})));
    EXPECT_TRUE(settle(*v.controller).empty());
}

TEST_F(AgentClipTest, AViewersPromiseIsFetchedWhenSomeonePastes) {
    platform->configure([](auto& a) { a.supportsClipboardFiles = true; });
    auto v = viewer(true, true);
    ASSERT_TRUE(v.controller->sendJSON(Msg::clipOp, offer(9, 1, 1)));
    settle(*v.controller);
    const auto promised = platform->callsNamed("offerPromisedClipboard");
    ASSERT_EQ(promised.size(), 1u);
    EXPECT_EQ(promised[0].args, JSON::Value::array({1, 1}));

    // The promise is neither offered back nor served, and the viewer's unasked text is ignored.
    agent().offerClipboard();
    ASSERT_TRUE(v.controller->sendJSON(Msg::clipOp, JSON::Value::object({{"op", "read"}, {"id", 6}})));
    ASSERT_TRUE(v.controller->send(Msg::clipText, bytesOf("unasked")));
    EXPECT_TRUE(settle(*v.controller).empty());
    EXPECT_TRUE(platform->callsNamed("writeClipboardText").empty());

    // A paste asks the viewer, which answers with "data" and the text.
    auto fetch = platform->promisedFetch();
    ASSERT_TRUE(fetch);
    std::optional<ClipContent> pasted;
    NamedThread paste("test-paste", [&] { pasted = fetch(); });
    auto read = v.controller->nextOfKind(Msg::clipOp, 10000);
    ASSERT_TRUE(read);
    EXPECT_EQ(*JSON::parseObject(read->body), JSON::Value::object({{"op", "read"}, {"id", 9}, {"kind", 1}}));
    ASSERT_TRUE(v.controller->sendJSON(Msg::clipOp, data(9, 1)));
    ASSERT_TRUE(v.controller->send(Msg::clipText, bytesOf("from the promise")));
    paste.join();
    EXPECT_EQ(pasted, ClipContent::ofText("from the promise"));
    EXPECT_TRUE(platform->callsNamed("writeClipboardText").empty());

    // "cancel" ends a pending paste at once.
    NamedThread cancelled("test-paste", [&] { pasted = fetch(); });
    ASSERT_TRUE(v.controller->nextOfKind(Msg::clipOp, 10000));
    ASSERT_TRUE(v.controller->sendJSON(Msg::clipOp, JSON::Value::object({{"op", "cancel"}})));
    cancelled.join();
    EXPECT_EQ(pasted, ClipContent::none());
}

TEST_F(AgentClipTest, WithClipboardOffNothingIsOfferedServedOrWritten) {
    platform->configure([](auto& a) { a.supportsClipboardFiles = true; });
    host->settings()->set("clipboard", false);
    auto v = viewer(true, true);
    auto direct = viewer(false, true);
    agent().offerClipboard();
    ASSERT_TRUE(v.controller->sendJSON(Msg::clipOp, JSON::Value::object({{"op", "read"}, {"id", 5}})));
    ASSERT_TRUE(v.controller->sendJSON(Msg::clipOp, offer(9, 1, 1)));
    ASSERT_TRUE(direct.controller->send(Msg::clipText, bytesOf("x")));
    ASSERT_TRUE(direct.controller->send(Msg::clipImage, Bytes(64, 1)));
    EXPECT_TRUE(settle(*v.controller).empty());
    settle(*direct.controller);
    EXPECT_TRUE(platform->callsNamed("writeClipboardText").empty());
    EXPECT_TRUE(platform->callsNamed("writeClipboardImage").empty());
    EXPECT_TRUE(platform->callsNamed("offerPromisedClipboard").empty());
    // What the viewer asked for is still recorded.
    EXPECT_TRUE(v.session->clipWant.load());
    std::lock_guard<std::mutex> guard(v.session->clipLock);
    EXPECT_TRUE(v.session->clipDeferred);
    EXPECT_TRUE(v.session->clipImage);
}

TEST(AgentClipRequest, ReadsEachOp) {
    struct Case {
        const char* body;
        Agent::ClipRequest request;
    } cases[] = {
        {R"({"deferred":true,"files":1})", {Agent::ClipRequest::Op::capabilities, -1, 0, 1, true, false, true}},
        {R"({"op":"read","id":"12"})", {Agent::ClipRequest::Op::read, 12, 0, 1, false, false, false}},
        {R"({"op":"offer","id":4,"kind":9,"count":3})", {Agent::ClipRequest::Op::offer, 4, 3, 3, false, false, false}},
        {R"({"op":"offer","kind":-2})", {Agent::ClipRequest::Op::offer, -1, 0, 1, false, false, false}},
        {R"({"op":"data","id":4,"kind":9})", {Agent::ClipRequest::Op::data, 4, 9, 1, false, false, false}},
        {R"({"op":"cancel"})", {Agent::ClipRequest::Op::cancel, -1, 0, 1, false, false, false}},
        {R"({"op":null,"deferred":true})", {Agent::ClipRequest::Op::other, -1, 0, 1, false, false, false}},
        {R"({"op":"paste"})", {Agent::ClipRequest::Op::other, -1, 0, 1, false, false, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(Agent::parseClipRequest(*JSON::parseText(c.body)), c.request) << c.body;
}

}  // namespace
}  // namespace qxvell::test
