// What the scrubber takes out of log text and the status document, and what it leaves alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QXVellCore/diag/Diag.h"
#include "QXVellCore/diag/DiagScrubber.h"
#include "QXVellCore/foundation/Data.h"

namespace qxvell {
namespace {

const std::string kPairKey = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

std::string scrub(const std::vector<std::string>& secrets, const std::string& text) {
    return Data::string(DiagScrubber::init(secrets).scrub(Data::view(text)));
}

struct Case {
    const char* why;
    std::vector<std::string> secrets;
    std::string in;
    std::string out;
};

const Case kCases[] = {
    {"a 3-byte value is too short to mask", {"abc"}, "x abc y", "x abc y"},
    {"a 4-byte value is masked", {"abcd"}, "x abcd y", "x *** y"},
    {"the longer value wins, the shorter still masked alone",
     {"s3cr", "s3cr3tlong"},
     "a s3cr3tlong b s3cr c",
     "a *** b *** c"},
    {"values are case-sensitive", {"AbCd1"}, "abcd1 AbCd1", "abcd1 ***"},
    {"a keyword with nothing after the separator", {}, "PASSWORD=\nnext", "PASSWORD=\nnext"},
    {"blanks, the full-width colon, blanks", {}, "密码 ：  12345 rest", "密码=*** rest"},
    {"a keyword ending a longer word", {}, "accessToken: abc123 ok", "accessToken=*** ok"},
    {"the scheme word as written", {}, "Bearer abc.def\nnext", "Bearer ***\nnext"},
    {"the scheme word before a line break", {}, "bearer\nxyz", "bearer\nxyz"},
    {"the prefix before 15 hex digits", {}, "QXVC_0123456789abcde", "QXVC_0123456789abcde"},
    {"the prefix before 17 hex digits, any case", {}, "QXVC_0123456789abcdef0 tail", "qxvc_*** tail"},
    {"a live value inside a keyword's value", {"hunter22"}, "password=xxhunter22yy z", "password=*** z"},
    {"a value equal at the keyword's position wins", {"token=zz"}, "token=zz end", "*** end"},
    {"nothing to mask", {"zzzzzz"}, "plain text line\n", "plain text line\n"},
    {"a quoted JSON field", {}, R"("password": "x1y2")", R"("password=***")"},
    {"a JSON field with the separator hard against it", {}, R"({"token":"abc","n":1})", R"({"token=***","n":1})"},
    {"an escaped JSON field inside a text", {}, R"({\"ticket\":\"T-1\"})", R"({\"ticket=***\"})"},
    {"a basic authorisation header, whole", {}, "Authorization: Basic dXNlcjpw\nnext", "Authorization=***\nnext"},
    {"a bearer authorisation header, whole", {}, "authorization: Bearer abc def", "authorization=***"},
    {"a cookie header, whole", {}, "Cookie: sid=abc; theme=dark\r\n", "Cookie=***\r\n"},
    {"a pair key as a live value", {kPairKey}, "key " + kPairKey + " ok", "key *** ok"},
    {"a pair key in its field", {}, R"("pair_key":")" + kPairKey + R"(")", R"("pair_key=***")"},
    {"the channel key field", {}, "channelKey=ab12 next", "channelKey=*** next"},
    {"a seal", {}, "seal: Zm9vYmFy", "seal=***"},
    {"a tab after the separator", {}, "passwd:\tp w", "passwd=*** w"},
    {"an api key field", {}, "api_key=ak_live_1 next", "api_key=*** next"},
    {"an api key written as one word, any case", {}, "ApiKey: k-9 next", "ApiKey=*** next"},
    {"an api key header", {}, "X-Api-Key: 0a1b2c\r\n", "X-Api-Key=***\r\n"},
    {"a short password field", {}, "user=bob pwd=hunter2 ok", "user=bob pwd=*** ok"},
    {"a private key field", {}, R"({"private_key":"MC4CAQ"})", R"({"private_key=***"})"},
    {"a session field", {}, "session=abc123; path=/", "session=*** path=/"},
    {"the scheme word token", {}, "Authorization-less token abcdef0123456789 done", "Authorization-less token *** done"},
    {"token with its own separator", {}, "token = abc", "token=***"},
    {"a user and password in an address", {}, "GET https://admin:pa55@api.example:8443/x ok",
     "GET https://***@api.example:8443/x ok"},
    {"only a user in an address", {}, "ftp://anon@files.example/", "ftp://***@files.example/"},
    {"the last at sign of the authority", {}, "https://a@b:c@host/p@q", "https://***@host/p@q"},
    // Near misses.
    {"token before an ordinary word", {}, "token expired at 12:00", "token expired at 12:00"},
    {"an address without a user", {}, "see https://example.com/a@b and ws://127.0.0.1:9/", "see https://example.com/a@b and ws://127.0.0.1:9/"},
    {"sessions counted", {}, "sessions: 3", "sessions: 3"},
    {"a keyword with no separator", {}, "tokens are fine", "tokens are fine"},
    {"a keyword that begins a longer word", {}, "secretary: Alice", "secretary: Alice"},
    {"a keyword at the very end", {}, "the token", "the token"},
    {"a separator with blanks only after it", {}, "token =   \n", "token =   \n"},
    {"an empty quoted value", {}, R"("token":"")", R"("token":"")"},
    {"the prefix with no hex", {}, "qxvc_xyz", "qxvc_xyz"},
    {"the scheme word glued to a word", {}, "bearers abc", "bearers abc"},
};

TEST(DiagScrubberTest, MasksSecretsAndLeavesNearMisses) {
    for (const Case& c : kCases) EXPECT_EQ(scrub(c.secrets, c.in), c.out) << c.why;
}

TEST(DiagScrubberTest, NeedlesAreOrderedLongestValueFirstThenPrefixKeywordsAndScheme) {
    const DiagScrubber s = DiagScrubber::init({"abcd", "abc", "abcdefgh", "wxyz"});
    std::vector<std::string> texts;
    for (const auto& [needle, kind] : s.needles) texts.push_back(Data::string(needle));
    ASSERT_GE(texts.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 4),
              (std::vector<std::string>{"abcdefgh", "abcd", "wxyz", "qxvc_"}));
    EXPECT_EQ(texts[4], "密码");
    EXPECT_EQ(texts.back(), "bearer");
    EXPECT_EQ(s.needles.back().second, DiagScrubber::Kind::bearer);
}

TEST(DiagScrubberTest, LowercasesAsciiOnly) {
    const std::string text = "AZaz09 密码 ÄÖ\x80\xff";
    std::string expected = "azaz09 密码 ÄÖ\x80\xff";
    EXPECT_EQ(Data::string(DiagScrubber::lowercased(Data::view(text))), expected);
}

TEST(DiagScrubberTest, SixMebibytesOfLogInOnePassKeepEveryLineAndNoSecret) {
    const std::vector<std::string> secrets = {kPairKey, "ticket-7f3a9c", "pw8chars", "1234567890"};
    std::string log;
    size_t lines = 0;
    while (log.size() < 6 * 1024 * 1024) {
        const std::string n = std::to_string(lines);
        switch (lines % 5) {
            case 0: log += "2026-01-01 12:00:00.000 [连接] peer " + n + " connected over relay\n"; break;
            case 1: log += "2026-01-01 12:00:00.000 [账号] ticket=ticket-7f3a9c renewed " + n + "\n"; break;
            case 2: log += "2026-01-01 12:00:00.000 [局域网] key " + kPairKey + " for " + n + "\n"; break;
            case 3: log += "2026-01-01 12:00:00.000 [访问] {\"password\":\"pw8chars\",\"code\":\"1234567890\"}\n"; break;
            default: log += "2026-01-01 12:00:00.000 [视图] 1234567890 frames " + n + "\n"; break;
        }
        ++lines;
    }
    const std::string out = scrub(secrets, log);
    for (const auto& secret : secrets) EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(size_t(std::count(out.begin(), out.end(), '\n')), lines);
    EXPECT_NE(out.find("[连接] peer 0 connected over relay\n"), std::string::npos);
    EXPECT_NE(out.find("[账号] ticket=*** renewed 1\n"), std::string::npos);
    EXPECT_NE(out.find("[访问] {\"password=***\",\"code\":\"***\"}\n"), std::string::npos);
}

TEST(DiagScrubberTest, MaskJsonMasksLiveValuesInTextsOnly) {
    const std::vector<std::string> secrets = {"abc", "s3cr", "s3cr3tlong", "token"};
    const JSON::Value doc = JSON::Value::object(
        {{"a", "x s3cr3tlong y s3cr"},
         {"n", 5},
         {"s3cr", JSON::Value::array({"abc", "abcd", JSON::Value::object({{"k", "token=1"}})})},
         {"b", true}});
    const JSON::Value expected = JSON::Value::object(
        {{"a", "x *** y ***"},
         {"n", 5},
         {"s3cr", JSON::Value::array({"abc", "abcd", JSON::Value::object({{"k", "***=1"}})})},
         {"b", true}});
    EXPECT_EQ(Diag::maskJSON(doc, secrets), expected);
}

TEST(DiagScrubberTest, ProblemLines) {
    std::string log;
    for (int i = 1; i <= 3; ++i) log += "line " + std::to_string(i) + " ok\n";
    log += "{\"error\":\"\",\"x\":1}\n";        // an empty error field
    log += "ERROR in capitals  \r\n";            // counts, trailing blanks go
    log += "连接失败 and error twice error\n";  // one line, taken once
    log += "panic: " + std::string(392, 'a') + "密密密\n";  // 400 falls inside a character
    log += "崩溃";                               // the last line has no line feed
    const auto lines = Diag::problemLines(Data::view(log));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "ERROR in capitals");
    EXPECT_EQ(lines[1], "连接失败 and error twice error");
    EXPECT_EQ(lines[2], "panic: " + std::string(392, 'a'));
    EXPECT_EQ(lines[3], "崩溃");
}

TEST(DiagScrubberTest, BundleIdsAndFileNames) {
    EXPECT_TRUE(Diag::isBundleId("0123456789abcdef"));
    EXPECT_TRUE(Diag::isBundleId(std::string(32, 'f')));
    EXPECT_FALSE(Diag::isBundleId("0123456789abcde"));
    EXPECT_FALSE(Diag::isBundleId(std::string(33, 'f')));
    EXPECT_FALSE(Diag::isBundleId("0123456789abcdeF"));
    EXPECT_FALSE(Diag::isBundleId("0123456789abcdeg"));
    for (const char* good : {"QXVell.log", "a.b", "日志"}) EXPECT_TRUE(Diag::isSafeFileName(good)) << good;
    for (const char* bad : {"", "..", "a/b", "a\\b", "c:d", "x..y"}) EXPECT_FALSE(Diag::isSafeFileName(bad)) << bad;
}

}  // namespace
}  // namespace qxvell
