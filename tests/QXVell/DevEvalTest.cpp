// The developer script endpoint's reading of requests, its checks of the caller and its answers.
#include <gtest/gtest.h>

#include <string>

#include "QXVell/shell/DevEval.h"
#include "QXVellCore/foundation/Data.h"

namespace qxvell {
namespace {

const std::string kToken(64, 'f');
constexpr int kPort = 4711;

std::string head(const std::string& requestLine, const std::string& extra = "") {
    return requestLine + "\r\nHost: 127.0.0.1:4711\r\nX-QXVell-Token: " + kToken + "\r\n" + extra + "\r\n";
}

TEST(DevEvalRequest, ReadsWindowLengthAndBodyAsTheToolSendsThem) {
    struct Case {
        std::string bytes;
        bool header, complete;
        std::string window, script;
        int64_t length;
    };
    const Case cases[] = {
        {"POST /eval HTTP/1.1\r\nHost: x", false, false, "", "", 0},
        {head("POST /eval HTTP/1.1"), true, true, "", "", 0},
        {head("POST /eval HTTP/1.1", "Content-Length: 10\r\n") + "return 1+1", true, true, "", "return 1+1", 10},
        {head("POST /eval HTTP/1.1", "Content-Length: 10\r\n") + "return", true, false, "", "", 10},
        // Bytes past the length are ignored; the last length line wins, in any letter case.
        {head("POST /eval HTTP/1.1", "content-length: 99\r\nCONTENT-LENGTH:  3 \r\n") + "abcdef", true, true, "", "abc", 3},
        {head("POST /eval?win=term-3&x=1 HTTP/1.1"), true, true, "term-3", "", 0},
        {head("POST /eval?x=1&win=mirror-2 HTTP/1.1"), true, true, "mirror-2", "", 0},
        {head("POST /eval?win= HTTP/1.1"), true, true, "", "", 0},
        {head("POST /eval?win=a%20b"), true, true, "a%20b", "", 0},
        // A length that does not read counts as 0.
        {head("POST /eval HTTP/1.1", "Content-Length: 1x\r\n") + "zz", true, true, "", "", 0},
        {head("POST /eval HTTP/1.1", "Content-Length: -1\r\n"), true, false, "", "", -1},
        // Invalid UTF-8 in the body becomes U+FFFD.
        {head("POST /eval HTTP/1.1", "Content-Length: 1\r\n") + "\xff", true, true, "", "\xef\xbf\xbd", 1},
    };
    for (const auto& c : cases) {
        const auto request = DevEval::parseRequest(Data::view(c.bytes));
        ASSERT_EQ(request.has_value(), c.header) << c.bytes;
        if (!request) continue;
        EXPECT_EQ(request->complete, c.complete) << c.bytes;
        EXPECT_EQ(request->window, c.window) << c.bytes;
        EXPECT_EQ(request->script, c.script) << c.bytes;
        EXPECT_EQ(request->contentLength, c.length) << c.bytes;
    }
}

TEST(DevEvalRequest, RunsOnlyWholeRequestsOfTheTokenHolderWithinTheCap) {
    using V = DevEval::Verdict;
    const std::string request = "POST /eval HTTP/1.1";
    struct Case {
        std::string bytes;
        V::Action action;
        int status;
    };
    const Case cases[] = {
        {head(request, "Content-Length: 1\r\n") + "1", V::run, 0},
        {head(request, "Content-Length: 2\r\n") + "1", V::wait, 0},
        {"POST /eval HTTP/1.1\r\nHost: 127.0.0.1:4711\r\n\r\n", V::refuse, 403},
        {"POST /eval HTTP/1.1\r\nHost: 127.0.0.1:4711\r\nX-QXVell-Token: " + std::string(64, 'e') + "\r\n\r\n", V::refuse, 403},
        {"POST /eval HTTP/1.1\r\nHost: 127.0.0.1:4711\r\nX-QXVell-Token: " + kToken + "0\r\n\r\n", V::refuse, 403},
        {"POST /eval HTTP/1.1\r\nHost: 127.0.0.1:4711\r\nx-qxvell-token: " + kToken + "\r\n\r\n", V::run, 0},
        {head(request, "Origin: http://127.0.0.1:4711\r\n"), V::refuse, 403},
        {"POST /eval HTTP/1.1\r\nHost: localhost:4711\r\nX-QXVell-Token: " + kToken + "\r\n\r\n", V::refuse, 403},
        {"POST /eval HTTP/1.1\r\nX-QXVell-Token: " + kToken + "\r\n\r\n", V::refuse, 403},
        {head(request, "Host: 127.0.0.1:80\r\n"), V::refuse, 403},
        {head(request, "Content-Length: -1\r\n"), V::refuse, 400},
        {head(request, "Content-Length: 9437184\r\n"), V::refuse, 400},
        // The caller is refused before the body has come.
        {"POST /eval HTTP/1.1\r\nHost: 127.0.0.1:4711\r\nContent-Length: 5\r\n\r\n", V::refuse, 403},
    };
    for (const auto& c : cases) {
        const auto verdict = DevEval::judge(c.bytes.size(), DevEval::parseRequest(Data::view(c.bytes)), kToken, kPort);
        EXPECT_EQ(verdict.action, c.action) << c.bytes;
        EXPECT_EQ(verdict.status, c.status) << c.bytes;
    }
    // A header that has not ended by the cap.
    EXPECT_EQ(DevEval::judge(DevEval::kMaxRequestBytes, std::nullopt, kToken, kPort).status, 400);
    EXPECT_EQ(DevEval::judge(DevEval::kMaxRequestBytes - 1, std::nullopt, kToken, kPort).action, V::wait);
}

TEST(DevEvalRequest, PortsReadAsUnsigned16BitNumbers) {
    const std::pair<std::string, std::optional<int>> cases[] = {
        {"0", 0}, {"-0", 0}, {"+8080", 8080}, {"65535", 65535}, {"0065535", 65535}, {"70000", std::nullopt},
        {"65536", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt},
        {"+", std::nullopt}, {" 80", std::nullopt}, {"80 ", std::nullopt}, {"99999999999999999999", std::nullopt},
    };
    for (const auto& [text, port] : cases) EXPECT_EQ(DevEval::portFrom(text), port) << text;
}

TEST(DevEvalRequest, AnswersAreCompactSortedDocumentsWithTheirStatus) {
    const auto ok = DevEval::outcome(std::string("2"), "");
    EXPECT_EQ(DevEval::replyBytes(ok),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 22\r\n"
              "Connection: close\r\n\r\n{\"ok\":true,\"result\":2}");
    EXPECT_EQ(JSON::text(DevEval::outcome(std::string("null"), "")), R"({"ok":true,"result":null})");
    EXPECT_EQ(JSON::text(DevEval::outcome(std::string("{\"b\":1,\"a\":[true]}"), "")),
              R"({"ok":true,"result":{"a":[true],"b":1}})");
    // A returned text that is no JSON is the result as it stands.
    EXPECT_EQ(JSON::text(DevEval::outcome(std::string("not json"), "")), R"({"ok":true,"result":"not json"})");
    const std::string failed = DevEval::replyBytes(DevEval::outcome(std::nullopt, "Error: boom"));
    EXPECT_EQ(failed.rfind("HTTP/1.1 500 Error\r\n", 0), 0u) << failed;
    EXPECT_NE(failed.find(R"({"error":"Error: boom","ok":false})"), std::string::npos);
    // The byte length of the UTF-8 text.
    const std::string missing = DevEval::replyBytes(JSON::Value::object({{"ok", false}, {"error", "没有页面 x"}}));
    EXPECT_NE(missing.find("Content-Length: 37\r\n"), std::string::npos) << missing;
    EXPECT_EQ(DevEval::replyBytes(JSON::Value::object({{"ok", false}, {"error", "e"}}), 403).rfind("HTTP/1.1 403 Forbidden", 0), 0u);
    EXPECT_EQ(DevEval::wrapScript("return 1"),
              "const __r = await (async () => { return 1\n })(); return JSON.stringify(__r === undefined ? null : __r);");
}

}  // namespace
}  // namespace qxvell
