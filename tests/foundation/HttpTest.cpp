#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <stop_token>
#include <thread>
#include <vector>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Http.h"
#include "support/StandInHttpServer.h"
#include "support/TempDir.h"

using namespace qxvell;
using qxvell::test::StandInHttpServer;
using qxvell::test::StandInResponse;

TEST(HttpTest, ErrorRepliesKeepTheirBody) {
    StandInHttpServer server;
    server.on("/api/missing", StandInResponse::json(404, R"({"error":"not_found","n":3})"));
    server.on("/list", StandInResponse::json(200, "[1,2]"));
    server.on("/bad-utf8", StandInResponse::text(500, "a\xff" "b"));

    const HttpReply missing = Http::request("GET", server.url("/api/missing?x=1"), {}, std::nullopt, 10);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(Data::string(missing.body), R"({"error":"not_found","n":3})");
    EXPECT_EQ(JSON::string(missing.json(), "error", ""), "not_found");
    EXPECT_EQ(JSON::int_(missing.json(), "n", 0), 3);

    const HttpReply list = Http::request("GET", server.url("/list"), {}, std::nullopt, 10);
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.json(), JSON::Value::object());

    const HttpReply bad = Http::request("GET", server.url("/bad-utf8"), {}, std::nullopt, 10);
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(bad.text(), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(bad.json(), JSON::Value::object());
}

TEST(HttpTest, BodiesAndHeadersReachTheServer) {
    StandInHttpServer server;
    server.on("/echo", StandInResponse::json(200, "{}"));
    const Http::Headers headers{{"Content-Type", "application/json"},
                                {"X-Token", "t1"},
                                {"X-Split", "a\r\nX-Injected: 1"}};

    EXPECT_EQ(Http::request("POST", server.url("/echo"), headers, Data::bytes(R"({"a":1})"), 10).status, 200);
    EXPECT_EQ(Http::request("GET", server.url("/echo"), headers, Data::bytes("ignored"), 10).status, 200);
    EXPECT_EQ(Http::request("PUT", server.url("/echo"), {}, Data::bytes(std::string(5000, 'p')), 10).status, 200);
    EXPECT_EQ(Http::request("POST", server.url("/echo"), {}, std::nullopt, 10).status, 200);

    const auto log = server.requests();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(Data::string(log[0].body), R"({"a":1})");
    EXPECT_EQ(log[0].header("X-Token"), "t1");
    EXPECT_EQ(log[0].header("Content-Type"), "application/json");
    // A header value with a line break could write headers of its own: it is not sent at all.
    EXPECT_FALSE(log[0].header("X-Split"));
    EXPECT_FALSE(log[0].header("X-Injected"));

    EXPECT_EQ(log[1].method, "GET");
    EXPECT_TRUE(log[1].body.empty());
    EXPECT_FALSE(log[1].header("Content-Length"));

    EXPECT_EQ(log[2].method, "PUT");
    EXPECT_EQ(log[2].body.size(), 5000u);
    EXPECT_EQ(log[3].method, "POST");
    EXPECT_TRUE(log[3].body.empty());
}

TEST(HttpTest, InvalidUrlsFailWithoutTraffic) {
    StandInHttpServer server;
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
    for (const std::string& url : std::vector<std::string>{"", "http://" + hostPort + "/a b", "ftp://" + hostPort + "/x",
                                   "file:///etc/hostname", "http://" + hostPort + "/a\nb", "/relative/path"}) {
        const HttpReply reply = Http::request("GET", url, {}, std::nullopt, 5);
        EXPECT_EQ(reply.status, 0) << url;
        EXPECT_TRUE(reply.body.empty()) << url;
    }
    EXPECT_EQ(server.connectionsAccepted(), 0);
}

TEST(HttpTest, SilentServerEndsByTheCallersTimeout) {
    StandInHttpServer server;
    StandInResponse silent;
    silent.neverAnswer = true;
    server.on("/silent", silent);
    const int64_t start = Clock::ms();
    const HttpReply reply = Http::request("GET", server.url("/silent"), {}, std::nullopt, 2);
    const int64_t took = Clock::ms() - start;
    EXPECT_EQ(reply.status, 0);
    EXPECT_TRUE(reply.body.empty());
    EXPECT_LT(took, 2000 + 5000 + 3000);  // the caller's time-out plus 5 s, and room for a slow machine
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpTest, AtMostFourConnectionsPerHost) {
    StandInHttpServer server;
    StandInResponse slow = StandInResponse::text(200, "ok");
    slow.delayMs = 300;
    server.on("/slow", slow);

    std::vector<std::future<int>> calls;
    for (int i = 0; i < 10; ++i)
        calls.push_back(std::async(std::launch::async, [&] {
            return Http::request("GET", server.url("/slow"), {}, std::nullopt, 20).status;
        }));
    for (auto& call : calls) EXPECT_EQ(call.get(), 200);
    EXPECT_EQ(server.requests().size(), 10u);
    EXPECT_LE(server.maxOpenConnections(), 4);
    EXPECT_GE(server.maxOpenConnections(), 2);  // they did run side by side
}

TEST(HttpTest, PercentEncode) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a b/c", "a%20b%2Fc"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"中文名字", "中文名字"},                // letters of any script stay
        {"é", "é"},
        {"e\xCC\x81", "e\xCC\x81"},             // combining mark
        {"\xD9\xA1\xD9\xA2", "\xD9\xA1\xD9\xA2"},  // Arabic-Indic digits
        {"&=?#%+", "%26%3D%3F%23%25%2B"},
        {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},   // a symbol, not a letter
        {"、", "%E3%80%81"},                     // CJK punctuation
        {"a\xFF&b", "a%FF%26b"},                // not UTF-8: the byte is escaped, not passed raw
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Http::percentEncode(c.in), c.out) << c.in;
}

TEST(HttpTest, DownloadWritesOnlyWholeSuccessfulBodies) {
    StandInHttpServer server;
    std::string payload(200000, 'x');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char('a' + i % 26);
    server.on("/pack.zip", StandInResponse::text(200, payload, "application/zip"));
    StandInResponse notModified;
    notModified.status = 304;
    server.on("/same", notModified);
    server.on("/broken", StandInResponse::text(500, "oops"));

    qxvell::test::TempDir dir;
    std::vector<std::pair<int64_t, int64_t>> reports;
    ASSERT_TRUE(Http::download(server.url("/pack.zip"), dir / "pack.zip",
                               [&](int64_t got, int64_t total) { reports.emplace_back(got, total); }));
    EXPECT_EQ(qxvell::test::readFile(dir / "pack.zip"), payload);
    EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{200000, 200000}}));

    qxvell::test::writeFile(dir / "kept", "old");
    EXPECT_FALSE(Http::download(server.url("/same"), dir / "kept"));
    EXPECT_FALSE(Http::download(server.url("/broken"), dir / "kept"));
    EXPECT_FALSE(Http::download(server.url("/broken"), dir / "absent"));
    EXPECT_EQ(qxvell::test::readFile(dir / "kept"), "old");
    EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
    // No temporary file stays behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(HttpTest, TlsVerifiesThePeerAndTheHostName) {
    StandInHttpServer server(StandInHttpServer::Scheme::https);
    server.on("/hello", StandInResponse::json(200, R"({"ok":true})"));

    // The system does not know the stand-in's authority.
    EXPECT_EQ(Http::request("GET", server.url("/hello"), {}, std::nullopt, 10).status, 0);
    EXPECT_EQ(server.connectionsAccepted(), 1);

    Http::setDevCaFile(server.caFile());
    const HttpReply trusted = Http::request("POST", server.url("/hello"), {}, Data::bytes("x"), 10);
    EXPECT_EQ(trusted.status, 200);
    EXPECT_EQ(JSON::bool_(trusted.json(), "ok", false), true);

    // The certificate names 127.0.0.1 only: another name for the same server is refused.
    const int before = server.connectionsAccepted();
    const std::string otherName = "https://localhost:" + std::to_string(server.port()) + "/hello";
    EXPECT_EQ(Http::request("GET", otherName, {}, std::nullopt, 10).status, 0);
    EXPECT_GT(server.connectionsAccepted(), before);  // it got as far as the handshake
    Http::setDevCaFile("");

    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(Data::string(server.requests()[0].body), "x");
}

// The extra authority of one call: trusted for that call alone, from a file only its owner may
// change, and every refusal names its reason.
TEST(HttpTest, AnExtraAuthorityServesItsCallAloneAndARefusalSaysWhy) {
    StandInHttpServer server(StandInHttpServer::Scheme::https);
    server.on("/hello", StandInResponse::json(200, R"({"ok":true})"));
    test::TempDir dir;
    const auto copy = [&](const std::string& name, std::filesystem::perms perms) {
        const auto path = dir.path() / name;
        std::filesystem::copy_file(server.caFile(), path);
        std::filesystem::permissions(path, perms);
        return path.string();
    };
    using P = std::filesystem::perms;
    const std::string good = copy("ca.pem", P::owner_read | P::owner_write | P::group_read | P::others_read);
    const std::string shared = copy("shared.pem", P::owner_read | P::owner_write | P::group_write);
    std::filesystem::create_symlink(good, dir.path() / "link.pem");
    test::writeFile(dir.path() / "empty.pem", "no certificate here\n");

    const auto call = [&](const std::string& url, const std::string& ca) {
        return Http::request("GET", url, {}, std::nullopt, 10, {.stop = {}, .maxBody = Http::kDefaultMaxBody, .extraCaFile = ca});
    };
    const std::string url = server.url("/hello");
    const std::string otherName = "https://localhost:" + std::to_string(server.port()) + "/hello";
    const struct {
        std::string url;
        std::string ca;
        int status;
        HttpTls tls;
    } cases[] = {
        {url, "", 0, HttpTls::untrusted},
        {url, good, 200, HttpTls::none},
        {url, "", 0, HttpTls::untrusted},  // trusted for the call before only
        {otherName, good, 0, HttpTls::nameMismatch},
        {url, shared, 0, HttpTls::caFile},
        {url, (dir.path() / "link.pem").string(), 0, HttpTls::caFile},
        {url, (dir.path() / "empty.pem").string(), 0, HttpTls::caFile},
        {url, (dir.path() / "missing.pem").string(), 0, HttpTls::caFile},
    };
    for (const auto& c : cases) {
        const HttpReply reply = call(c.url, c.ca);
        EXPECT_EQ(reply.status, c.status) << c.url << " " << c.ca;
        EXPECT_EQ(reply.tls, c.tls) << c.url << " " << c.ca;
    }
    EXPECT_NE(Http::tlsReasonText(HttpTls::untrusted), "");
}

TEST(HttpTest, ReplyBodiesAreBoundedPerCall) {
    StandInHttpServer server;
    const size_t big = Http::kDefaultMaxBody + 1;
    server.on("/big", StandInResponse::text(200, std::string(big, 'b')));
    server.on("/ten", StandInResponse::text(200, "0123456789"));
    server.on("/ten-missing", StandInResponse::text(404, "0123456789"));

    struct Case {
        const char* path;
        size_t limit;
        int status;
        HttpFailure failure;
        size_t bodySize;
    } cases[] = {
        {"/big", Http::kDefaultMaxBody, 0, HttpFailure::tooLarge, 0},  // the default limit
        {"/big", big, 200, HttpFailure::none, big},
        {"/ten", 10, 200, HttpFailure::none, 10},
        {"/ten", 9, 0, HttpFailure::tooLarge, 0},
        {"/ten-missing", 9, 0, HttpFailure::tooLarge, 0},  // error replies are bounded as well
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " limit " + std::to_string(c.limit));
        const HttpReply reply = Http::request("GET", server.url(c.path), {}, std::nullopt, 20,
                                              {.stop = {}, .maxBody = c.limit});
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.failure, c.failure);
        EXPECT_EQ(reply.body.size(), c.bodySize);
    }
    EXPECT_EQ(Http::request("GET", "http://", {}, std::nullopt, 1).failure, HttpFailure::network);

    // A download goes to its file as it comes, unbounded unless the call bounds it.
    qxvell::test::TempDir dir;
    EXPECT_TRUE(Http::download(server.url("/big"), dir / "big"));
    EXPECT_EQ(std::filesystem::file_size(dir / "big"), big);
    EXPECT_FALSE(Http::download(server.url("/ten"), dir / "ten", nullptr, 20, {.stop = {}, .maxBody = 9}));
    EXPECT_FALSE(std::filesystem::exists(dir / "ten"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(HttpTest, AStopTokenEndsACallThatWaitsOnTheServerOrForAConnection) {
    StandInHttpServer server;
    StandInResponse silent;
    silent.neverAnswer = true;
    server.on("/silent", silent);

    // Four calls hold every connection to the host; a fifth waits for one of them.
    std::stop_source stop;
    std::vector<std::future<HttpReply>> calls;
    for (int i = 0; i < 5; ++i) {
        calls.push_back(std::async(std::launch::async, [&] {
            return Http::request("GET", server.url("/silent"), {}, std::nullopt, 60, {.stop = stop.get_token()});
        }));
    }
    ASSERT_TRUE(server.waitForRequests(4, 20000));
    const int64_t start = Clock::ms();
    stop.request_stop();
    for (auto& call : calls) {
        ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        const HttpReply reply = call.get();
        EXPECT_EQ(reply.status, 0);
        EXPECT_EQ(reply.failure, HttpFailure::cancelled);
    }
    EXPECT_LT(Clock::ms() - start, 10000);  // the time-out was a minute
    EXPECT_EQ(server.requests().size(), 4u);

    // A token that already fired sends nothing.
    EXPECT_EQ(Http::request("GET", server.url("/silent"), {}, std::nullopt, 60, {.stop = stop.get_token()}).failure,
              HttpFailure::cancelled);
    EXPECT_EQ(server.requests().size(), 4u);
}

// A request still running on a detached thread while the process exits: the exit handlers that
// run after the pool's would meet a torn-down pool when that request ends.
TEST(HttpTest, APoolInUseSurvivesProcessExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StandInHttpServer server;
    StandInResponse slow = StandInResponse::text(200, "late");
    slow.delayMs = 300;
    server.on("/slow", slow);
    const std::string url = server.url("/slow");
    EXPECT_EXIT(
        {
            // Runs after every exit handler registered later, the pool's among them.
            std::atexit([] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); });
            Http::request("GET", url, {}, std::nullopt, 10);  // the pool exists now
            std::thread([url] { Http::request("GET", url, {}, std::nullopt, 10); }).detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
