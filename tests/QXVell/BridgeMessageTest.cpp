// What a page may send through the script bridge, read with every field's default, and the table
// that turns a page's `File` back into the local path the user handed over.
#include <gtest/gtest.h>

#include <filesystem>

#include "QXVell/shell/BridgeMessage.h"
#include "QXVell/shell/PageScripts.h"
#include "support/TempDir.h"

namespace qxvell {
namespace {

TEST(BridgeMessage, ReadsEachFieldOrItsDefault) {
    struct Case {
        const char* text;
        bool taken;
        int64_t id;
        const char* name;
        const char* args;
    };
    const Case cases[] = {
        {R"({"id":3,"name":"bridge","args":{"path":"/api/app/state"}})", true, 3, "bridge", R"({"path":"/api/app/state"})"},
        {R"({"id":"3","name":7,"args":[1]})", true, 0, "", "{}"},  // a text id, a number name, a list
        {R"({"id":2.9})", true, 2, "", "{}"},
        {R"({"id":1e300,"name":"x"})", true, INT64_MAX, "x", "{}"},
        {"{}", true, 0, "", "{}"},
        {R"(["bridge"])", false, 0, "", ""},
        {R"("text")", false, 0, "", ""},
        {"null", false, 0, "", ""},
        {"{", false, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto message = BridgeMessage::parse(c.text);
        ASSERT_EQ(message.has_value(), c.taken);
        if (!c.taken) continue;
        EXPECT_EQ(message->id, c.id);
        EXPECT_EQ(message->name, c.name);
        EXPECT_EQ(message->args, JSON::parseText(c.args).value_or(JSON::Value()));
    }
}

TEST(BridgeMessage, FilePathAsksSkipWhatIsNotAFile) {
    auto args = JSON::parseText(R"({"files":[{"name":"a.txt","size":10},{"name":7,"size":"20"},"b",{"size":3}]})");
    ASSERT_TRUE(args);
    auto asks = fileAsks(*args);
    ASSERT_EQ(asks.size(), 3u);
    EXPECT_EQ(asks[0].name, "a.txt");
    EXPECT_EQ(asks[0].size, 10);
    EXPECT_EQ(asks[1].name, "");
    EXPECT_EQ(asks[1].size, -1);  // a text is not a number
    EXPECT_EQ(asks[2].size, 3);
    EXPECT_TRUE(fileAsks(JSON::Value::object({{"files", "a.txt"}})).empty());
}

TEST(KnownFiles, AnswersTheFileOfThatSizeAndNeverAnotherOfTheSameName) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "one");
    std::filesystem::create_directories(dir / "two");
    std::filesystem::create_directories(dir / "three" / "a.txt");  // a folder of the same name
    test::writeFile(dir / "one" / "a.txt", std::string(10, 'x'));
    test::writeFile(dir / "two" / "a.txt", std::string(20, 'y'));
    const std::string ten = (dir / "one" / "a.txt").string(), twenty = (dir / "two" / "a.txt").string();
    const std::string folder = (dir / "three" / "a.txt").string(), gone = (dir / "gone" / "b.bin").string();

    KnownFiles known;
    known.remember({ten, twenty, "relative/a.txt", "http://x/a.txt"});
    EXPECT_EQ(known.pathFor("a.txt", 10), ten);
    EXPECT_EQ(known.pathFor("a.txt", 20), twenty);
    EXPECT_EQ(known.pathFor("a.txt", 30), "");  // same name, another size: not one of ours
    EXPECT_EQ(known.pathFor("a.txt", -1), twenty);  // no size: the newest of that name
    EXPECT_EQ(known.pathFor("b.txt", 10), "");

    // A folder and an unreadable item: the page's own size for them is found by the name.
    known.remember({folder, gone});
    EXPECT_EQ(known.pathFor("a.txt", 4096), folder);
    EXPECT_EQ(known.pathFor("a.txt", 0), folder);
    EXPECT_EQ(known.pathFor("b.bin", 77), gone);
    EXPECT_EQ(known.pathFor("a.txt", 20), twenty);
}

TEST(PageScripts, RepliesAndEventsCarryTheirJSON) {
    EXPECT_EQ(PageScripts::reply(12, JSON::Value::object({{"b", 1}, {"a", "x"}})),
              R"(window.__ruelReply && window.__ruelReply(12,{"a":"x","b":1});)");
    EXPECT_EQ(PageScripts::reply(4, JSON::Value()), "window.__ruelReply && window.__ruelReply(4,null);");
    EXPECT_EQ(PageScripts::event("linux", "window-state", JSON::Value::object({{"fullscreen", true}})),
              R"(window.dispatchEvent(new CustomEvent('ruel-bridge-event',{detail:{"payload":{"fullscreen":true},"type":"window-state"}}));)");
    EXPECT_EQ(PageScripts::event("macos", "window-state", JSON::Value::object()),
              "document.documentElement.toggleAttribute('data-native-fullscreen',!!("
              R"({"payload":{},"type":"window-state"}.payload||{}).fullscreen);)"
              R"(window.dispatchEvent(new CustomEvent('ruel-bridge-event',{detail:{"payload":{},"type":"window-state"}}));)");
}

}  // namespace
}  // namespace qxvell
