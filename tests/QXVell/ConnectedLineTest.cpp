// The status item's line of who is connected, from the host's viewer list.
#include <gtest/gtest.h>

#include "QXVell/shell/ConnectedLine.h"

namespace qxvell {
namespace {

JSON::Value list(const char* text) { return JSON::parseText(text).value(); }

TEST(ConnectedLineTest, SaysWhoControlsOrViewsBeforeWhoUsesFiles) {
    const struct {
        const char* viewers;
        const char* line;
        bool watched;
    } cases[] = {
        {"[]", "", false},
        {R"([{"peer":"p1","name":"办公室","mode":"file"}])", "办公室 在用本机的文件或终端", false},
        {R"([{"peer":"p1","name":"办公室","mode":"file"},{"peer":"p2","name":"书房","mode":"view","control":false}])",
         "书房 正在看本机屏幕", true},
        {R"([{"peer":"p2","name":"书房","mode":"view","control":false},{"peer":"p3","name":"客厅","mode":"view","control":true}])",
         "客厅 正在控制本机", true},
        // Two sessions of one device name it once; beyond two names the count.
        {R"([{"name":"甲","mode":"view"},{"name":"甲","mode":"view"},{"name":"乙","mode":"view"},{"name":"丙","mode":"view"}])",
         "甲、乙 等 3 台 正在看本机屏幕", true},
        // A nameless peer is named by its id; a peer's control characters never reach the menu.
        {R"([{"peer":"0123456789abcdef","name":"","mode":"view"}])", "设备 01234567 正在看本机屏幕", true},
        {R"([{"peer":"p","name":"a\u001b[31mb\nc","mode":"view"}])", "a [31mb c 正在看本机屏幕", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectedLine::of(list(c.viewers)), c.line) << c.viewers;
        EXPECT_EQ(ConnectedLine::watched(list(c.viewers)), c.watched) << c.viewers;
    }
    EXPECT_EQ(ConnectedLine::of(JSON::Value::object()), "");
}

TEST(ConnectedLineTest, ALongNameIsCutOnACharacter) {
    const std::string name(30, 'x');
    const std::string line = ConnectedLine::of(list((R"([{"name":")" + std::string(10, 'a') + "长长长长长长长长长长长长长长长长长" + R"(","mode":"view"}])").c_str()));
    EXPECT_EQ(line, std::string(10, 'a') + "长长长长长长长长长长长长长长…" + " 正在看本机屏幕");
}

}  // namespace
}  // namespace qxvell
