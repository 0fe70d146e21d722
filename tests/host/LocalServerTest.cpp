#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/TcpListener.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/LocalServer.h"
#include "QXVellCore/host/WebSocketConn.h"
#include "support/TempDir.h"
#include "support/ThreadNames.h"
#include "support/WaitFor.h"

namespace qxvell {
namespace {

struct Reply {
    std::string head;  // status line and headers, without the blank line
    std::string body;
};

// Reads one response: the head, then Content-Length bytes unless the request was HEAD. Bytes of a
// following response stay in `carry`.
std::optional<Reply> readReply(TcpSocket& s, bool withBody, Bytes& carry) {
    Bytes buf = std::move(carry);
    carry.clear();
    for (;;) {
        if (auto h = LocalServer::parseHead(buf)) {
            Reply r;
            const std::string text = Data::string(buf);
            r.head = text.substr(0, text.find("\r\n\r\n"));
            const size_t length = std::stoul(h->headers["content-length"]);
            Bytes body = h->remaining;
            if (!withBody) {
                carry = body;
                return r;
            }
            if (body.size() > length) {
                carry.assign(body.begin() + length, body.end());
                body.resize(length);
            }
            if (body.size() < length) {
                auto rest = s.readExact(length - body.size(), 5000);
                if (!rest) return std::nullopt;
                body.insert(body.end(), rest->begin(), rest->end());
            }
            r.body = Data::string(body);
            return r;
        }
        auto got = s.read(4096, 5000);
        if (!got || got->empty()) return std::nullopt;
        buf.insert(buf.end(), got->begin(), got->end());
    }
}

std::optional<Reply> readReply(TcpSocket& s, bool withBody = true) {
    Bytes carry;
    return readReply(s, withBody, carry);
}

using test::waitFor;

std::string expectedHead(const std::string& status, const std::string& type, size_t length, const std::string& cache) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(length) +
           "\r\nCache-Control: " + cache + "\r\nConnection: keep-alive";
}

class LocalServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir / "ui" / "assets");
        std::filesystem::create_directories(dir / "ui" / "ui" / "2.1.0");
        std::filesystem::create_directories(dir / "pack" / "2.1.0" / "assets");
        test::writeFile(dir / "ui" / "index.html", "<p>built-in</p>");
        test::writeFile(dir / "ui" / "assets" / "app.js", "built()");
        test::writeFile(dir / "ui" / "ui" / "2.1.0" / "index.html", "<p>folder named ui</p>");
        test::writeFile(dir / "pack" / "2.1.0" / "index.html", "<p>pack</p>");
        test::writeFile(dir / "pack" / "2.1.0" / "assets" / "app.js", "pack()");
        test::writeFile(dir / "secret.txt", "outside");
        server = LocalServer::create(dir / "ui");
        port = server->start(0, 0);
        ASSERT_GT(port, 0);
    }
    void TearDown() override { server->stop(); }

    std::shared_ptr<TcpSocket> connect() {
        auto s = TcpSocket::connect("127.0.0.1", port, 5000);
        EXPECT_TRUE(s);
        return s;
    }
    // The request with this server's own Host header after its first line, unless it has one.
    std::string withHost(const std::string& request) const {
        const size_t line = request.find("\r\n");
        if (line == std::string::npos || request.find("\r\nHost:") != std::string::npos) return request;
        return request.substr(0, line + 2) + "Host: 127.0.0.1:" + std::to_string(port) + "\r\n" +
               request.substr(line + 2);
    }
    std::optional<Reply> get(const std::string& request) {
        auto s = connect();
        if (!s || !s->write(Data::view(withHost(request)))) return std::nullopt;
        return readReply(*s);
    }

    test::TempDir dir;
    std::shared_ptr<LocalServer> server;
    int port = 0;
};

TEST_F(LocalServerTest, RootServesIndexWithExactlyFourHeaders) {
    auto r = get("GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->head, expectedHead("200 OK", "text/html; charset=utf-8", 15, "no-cache"));
    EXPECT_EQ(r->body, "<p>built-in</p>");
    EXPECT_EQ(get("GET /index.html?qxWindow=main HTTP/1.1\r\n\r\n")->body, "<p>built-in</p>");
}

TEST_F(LocalServerTest, CachingAndPackRootFollowThePathAsRequested) {
    auto asset = get("GET /assets/app.js HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->head,
              expectedHead("200 OK", "text/javascript; charset=utf-8", 7, "public, max-age=31536000, immutable"));
    EXPECT_EQ(get("GET /ui/2.1.0/index.html HTTP/1.1\r\n\r\n")->body, "<p>folder named ui</p>");

    server->setPackRoot(dir / "pack");
    EXPECT_EQ(get("GET /ui/2.1.0/index.html HTTP/1.1\r\n\r\n")->body, "<p>pack</p>");
    auto packAsset = get("GET /ui/2.1.0/assets/app.js HTTP/1.1\r\n\r\n");
    EXPECT_EQ(packAsset->body, "pack()");
    EXPECT_NE(packAsset->head.find("Cache-Control: no-cache"), std::string::npos);
}

TEST_F(LocalServerTest, ApiTraversalAndBackslashPathsGetAnEmptyObject) {
    for (std::string path : {"/api/app/state", "/apix", "/%2e%2e/secret.txt", "/assets/..%2F..%2Fsecret.txt",
                             "/a%5c..%5csecret.txt", "/a\\b"}) {
        auto r = get("GET " + path + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->head, expectedHead("404 Not Found", "application/json", 2, "no-cache")) << path;
        EXPECT_EQ(r->body, "{}") << path;
    }
    for (std::string path : {"/missing.html", "/assets", "//etc/hostname", "/index.html%00.png", "?x", "index.html"}) {
        auto r = get("GET " + path + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->head, expectedHead("404 Not Found", "text/plain", 9, "no-cache")) << path;
        EXPECT_EQ(r->body, "not found");
    }
}

TEST_F(LocalServerTest, OnlyGetAndHeadAreAllowed) {
    for (std::string method : {"POST", "get", "PUT"}) {
        auto r = get(method + " /index.html HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(r) << method;
        EXPECT_EQ(r->head, expectedHead("405 Error", "text/plain", 18, "no-cache")) << method;
        EXPECT_EQ(r->body, "method not allowed");
    }
}

TEST_F(LocalServerTest, HeadKeepsTheConnectionForTheNextRequest) {
    auto s = connect();
    ASSERT_TRUE(s->write(Data::view(withHost("HEAD /index.html HTTP/1.1\r\n\r\n"))));
    auto head = readReply(*s, false);
    ASSERT_TRUE(head);
    EXPECT_NE(head->head.find("Content-Length: 15"), std::string::npos);
    ASSERT_TRUE(s->write(Data::view(withHost("GET /assets/app.js HTTP/1.1\r\n\r\n"))));
    auto next = readReply(*s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "built()");  // no body bytes of the HEAD answer in between
}

TEST_F(LocalServerTest, PipelinedRequestsAreBothAnswered) {
    auto s = connect();
    ASSERT_TRUE(s->write(Data::view(withHost("GET /index.html HTTP/1.1\r\n\r\n") + withHost("GET /assets/app.js HTTP/1.1\r\n\r\n"))));
    Bytes carry;
    EXPECT_EQ(readReply(*s, true, carry)->body, "<p>built-in</p>");
    auto second = readReply(*s, true, carry);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "built()");
}

TEST_F(LocalServerTest, BadRequestLinesAndOverlongHeadsCloseWithoutAnAnswer) {
    for (std::string request : {std::string("GET\r\n\r\n"), "GET /" + std::string(20000, 'a')}) {
        auto s = connect();
        ASSERT_TRUE(s->write(Data::view(request)));
        EXPECT_EQ(s->read(100, 5000), std::nullopt) << request.size();
    }
}

TEST_F(LocalServerTest, AHeadEndingInTheReadPastTheLimitIsAccepted) {
    auto s = connect();
    const std::string request = withHost("GET /index.html HTTP/1.1\r\n") + "X-Fill: " + std::string(19000, 'f') + "\r\n\r\n";
    // About 16000 bytes first, still under the limit; the rest arrives in a later read.
    ASSERT_TRUE(s->write(Data::view(request.substr(0, 16000))));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(s->write(Data::view(request.substr(16000))));
    auto r = readReply(*s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "<p>built-in</p>");
}

TEST(LocalServerMime, TableByLowerCasedExtension) {
    const std::pair<std::string, std::string> cases[] = {
        {"/a.html", "text/html; charset=utf-8"},      {"/a.JS", "text/javascript; charset=utf-8"},
        {"/a.MJS", "text/javascript; charset=utf-8"}, {"/a.css", "text/css; charset=utf-8"},
        {"/a.json", "application/json; charset=utf-8"}, {"/a.svg", "image/svg+xml"},
        {"/a.png", "image/png"},                      {"/a.jpg", "image/jpeg"},
        {"/a.jpeg", "image/jpeg"},                    {"/a.webp", "image/webp"},
        {"/a.ico", "image/x-icon"},                   {"/a.woff2", "font/woff2"},
        {"/a.woff", "font/woff"},                     {"/a.ttf", "font/ttf"},
        {"/a.wasm", "application/wasm"},              {"/a.glsl", "text/plain; charset=utf-8"},
        {"/a.txt", "text/plain; charset=utf-8"},      {"/a.js.map", "application/octet-stream"},
        {"/LICENSE", "application/octet-stream"},     {"/v1.2/LICENSE", "application/octet-stream"},
    };
    for (auto& [path, type] : cases) EXPECT_EQ(LocalServer::mimeType(path), type) << path;
}

TEST(LocalServerHead, HeadersAreLowerCasedTrimmedAndTheLastOneWins) {
    auto h = LocalServer::parseHead(Data::view("GET / HTTP/1.1\r\nX-A:  one \t\r\nnocolon\r\nx-a: two\r\n"
                                                "Upgrade:WebSocket\r\n\r\nrest"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->requestLine, "GET / HTTP/1.1");
    EXPECT_EQ(h->headers, (std::map<std::string, std::string>{{"x-a", "two"}, {"upgrade", "WebSocket"}}));
    EXPECT_EQ(h->remaining, Data::bytes("rest"));
    EXPECT_FALSE(LocalServer::parseHead(Data::view("GET / HTTP/1.1\r\n\r")));
}

TEST_F(LocalServerTest, UpgradeHandsTheConnectionToTheHook) {
    std::mutex mu;
    std::condition_variable cv;
    std::string target, origin;
    server->setOnWebSocket([&](const std::string& t, const std::string& o, std::shared_ptr<WebSocketConn> conn) {
        {
            std::lock_guard<std::mutex> lock(mu);
            target = t;
            origin = o;
        }
        cv.notify_all();
        auto msg = conn->receive(5000);
        if (msg) conn->send(*msg);
        conn->close();
    });
    auto s = connect();
    ASSERT_TRUE(s->write(Data::view(withHost("GET /vell?token=T&win=main HTTP/1.1\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://127.0.0.1\r\n\r\n"))));
    const std::string expected =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    auto handshake = s->readExact(expected.size(), 5000);
    ASSERT_TRUE(handshake);
    EXPECT_EQ(Data::string(*handshake), expected);
    ASSERT_TRUE(s->write(Bytes{0x82, 0x82, 0, 0, 0, 0, 'h', 'i'}));
    EXPECT_EQ(s->readExact(4, 5000), (Bytes{0x82, 0x02, 'h', 'i'}));
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(target, "/vell?token=T&win=main");
    EXPECT_EQ(origin, "http://127.0.0.1");
}

TEST_F(LocalServerTest, StopEndsEveryConnectionThreadBeforeItReturns) {
    // A WebSocket whose reader waits on the page, a keep-alive connection idle between requests,
    // and a connection that never sent a byte: each thread is blocked in a read far longer than
    // stop is willing to wait.
    auto hooked = std::make_shared<std::promise<void>>();
    server->setOnWebSocket([hooked](const std::string&, const std::string&, std::shared_ptr<WebSocketConn> conn) {
        hooked->set_value();
        while (conn->receive(5000)) {
        }
    });
    auto ws = connect();
    ASSERT_TRUE(ws->write(Data::view(withHost("GET /vell HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"))));
    ASSERT_EQ(hooked->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto idle = connect();
    ASSERT_TRUE(idle->write(Data::view(withHost("GET / HTTP/1.1\r\n\r\n"))));
    ASSERT_TRUE(readReply(*idle));
    auto silent = connect();
    ASSERT_TRUE(waitFor([] { return test::threadsNamed("ui-conn") == 3; }, 20000)) << test::threadsNamed("ui-conn");

    server->stop();
    EXPECT_EQ(test::threadsNamed("ui-conn"), 0u);
    EXPECT_EQ(test::threadsNamed("ui-server"), 0u);
    // The connections were shut, not left to time out: each client reads to its end.
    for (auto* s : {&ws, &idle, &silent}) {
        std::optional<Bytes> got;
        while ((got = (*s)->read(4096, 5000)) && !got->empty()) {
        }
        EXPECT_FALSE(got) << "no end of stream within 5 s";
    }
}

TEST_F(LocalServerTest, UpgradeWithoutAKeyIsAFileRequest) {
    auto r = get("GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "<p>built-in</p>");
}

TEST_F(LocalServerTest, OnlyItsOwnHostNamesAreAnswered) {
    const std::string p = std::to_string(port);
    const std::pair<std::string, int> cases[] = {
        {"127.0.0.1:" + p, 200},      {"localhost:" + p, 200},    {"LocalHost:" + p, 200},
        {"[::1]:" + p, 200},          {"evil.example:" + p, 421}, {"127.0.0.1", 421},
        {"127.0.0.1:" + std::to_string(port + 1), 421}, {"localhost.evil.example:" + p, 421},
        {"127.0.0.1:" + p + ".evil", 421}, {"", 421},
    };
    for (const auto& [host, status] : cases) {
        auto r = get("GET /index.html HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        ASSERT_TRUE(r) << host;
        EXPECT_EQ(r->head.substr(0, 12), "HTTP/1.1 " + std::to_string(status)) << host;
        if (status != 200) {
            EXPECT_EQ(r->body, "") << host;
        }
    }
    // No Host header at all, and an upgrade under a foreign name: refused before any hook runs.
    bool hooked = false;
    server->setOnWebSocket([&](const std::string&, const std::string&, std::shared_ptr<WebSocketConn> conn) {
        hooked = true;
        conn->close();
    });
    auto s = connect();
    ASSERT_TRUE(s->write(Data::view("GET / HTTP/1.1\r\n\r\n")));
    auto bare = readReply(*s);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->head.substr(0, 12), "HTTP/1.1 421");
    ASSERT_TRUE(s->write(Data::view("GET /vell HTTP/1.1\r\nHost: rebound.example:" + p +
                                    "\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")));
    auto upgrade = readReply(*s);
    ASSERT_TRUE(upgrade);
    EXPECT_EQ(upgrade->head.substr(0, 12), "HTTP/1.1 421");
    EXPECT_FALSE(hooked);
}

TEST_F(LocalServerTest, MoreThanOneHostHeaderIsABadRequest) {
    const std::string own = "127.0.0.1:" + std::to_string(port);
    bool hooked = false;
    server->setOnWebSocket([&](const std::string&, const std::string&, std::shared_ptr<WebSocketConn> conn) {
        hooked = true;
        conn->close();
    });
    const std::string heads[] = {
        "Host: evil.example\r\nHost: " + own,
        "Host: " + own + "\r\nHost: evil.example",
        "Host: " + own + "\r\nhost: " + own,
        "HOST: " + own + "\r\nX-A: 1\r\nHost:" + own,
        "Host: evil.example\r\nHost: " + own +
            "\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
    };
    for (const auto& lines : heads) {
        auto s = connect();
        ASSERT_TRUE(s->write(Data::view("GET /index.html HTTP/1.1\r\n" + lines + "\r\n\r\n")));
        auto r = readReply(*s);
        ASSERT_TRUE(r) << lines;
        EXPECT_EQ(r->head.substr(0, 12), "HTTP/1.1 400") << lines;
        EXPECT_EQ(r->body, "") << lines;
        // The connection goes on serving well-formed requests.
        ASSERT_TRUE(s->write(Data::view("GET /index.html HTTP/1.1\r\nHost: " + own + "\r\n\r\n")));
        auto next = readReply(*s);
        ASSERT_TRUE(next) << lines;
        EXPECT_EQ(next->body, "<p>built-in</p>") << lines;
    }
    EXPECT_FALSE(hooked);
    const auto h = LocalServer::parseHead(Data::view("GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\nhost: b\r\n\r\n"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->repeated, std::set<std::string>{"host"});
}

// Upgrades a fresh connection to a WebSocket; none when the handshake fails.
std::shared_ptr<TcpSocket> upgraded(int port, const std::string& target = "/vell") {
    auto s = TcpSocket::connect("127.0.0.1", port, 5000);
    if (!s || !s->write(Data::view("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")))
        return nullptr;
    const std::string expected = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    const auto handshake = s->readExact(expected.size(), 10000);
    return handshake && Data::string(*handshake) == expected ? s : nullptr;
}

// A hook that echoes every whole message, as long as the connection lasts.
void echoMessages(LocalServer& server) {
    server.setOnWebSocket([](const std::string&, const std::string&, std::shared_ptr<WebSocketConn> conn) {
        while (auto message = conn->receive(5000)) {
            if (!message->empty()) conn->send(*message);
        }
        conn->close();
    });
}

TEST_F(LocalServerTest, AtTheCapTheConnectionWaitingLongestForAHeadMakesRoom) {
    server->setLimits(4, 60000);
    echoMessages(*server);
    auto ws = upgraded(port);
    ASSERT_TRUE(ws);
    std::vector<std::shared_ptr<TcpSocket>> silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(connect());
        ASSERT_TRUE(waitFor([&] { return server->openConnections() == size_t(i) + 2; }, 20000));
    }
    std::vector<std::shared_ptr<TcpSocket>> kept;
    for (size_t i = 0; i < silent.size(); ++i) {
        // The newcomer is served; the oldest silent one was closed for it, long before its
        // deadline. The newcomer stays open, waiting for its next request after the older ones.
        kept.push_back(connect());
        ASSERT_TRUE(kept.back()->write(Data::view(withHost("GET / HTTP/1.1\r\n\r\n"))));
        auto page = readReply(*kept.back());
        ASSERT_TRUE(page) << i;
        EXPECT_EQ(page->body, "<p>built-in</p>");
        EXPECT_EQ(silent[i]->read(100, 20000), std::nullopt) << i;
    }
    EXPECT_GE(server->displacedConnections(), 3u);
    // The WebSocket, busy for good, was never the one to go.
    ASSERT_TRUE(ws->write(Bytes{0x82, 0x82, 0, 0, 0, 0, 'h', 'i'}));
    EXPECT_EQ(ws->readExact(4, 5000), (Bytes{0x82, 0x02, 'h', 'i'}));

    // With every place taken by a WebSocket, there is nothing to give up: the newcomer is closed.
    kept.clear();
    // A connection the client has closed holds its place until the server has read the end; one
    // still closing when a newcomer comes is not waiting for a head and cannot be given up.
    ASSERT_TRUE(waitFor([&] { return server->openConnections() == 1; }, 20000));
    std::vector<std::shared_ptr<TcpSocket>> sockets;
    for (int i = 0; i < 3; ++i) {
        sockets.push_back(upgraded(port));
        ASSERT_TRUE(sockets.back()) << i;
    }
    ASSERT_TRUE(waitFor([&] { return server->openConnections() == 4; }, 20000));
    auto extra = connect();
    EXPECT_EQ(extra->read(100, 20000), std::nullopt);
}

// Connections from this machine that send a request head a byte now and then and never finish
// it. Whenever the server closes one, it is opened again at once.
class SlowCrowd {
public:
    SlowCrowd(int port, size_t count) : port_(port) {
        for (size_t i = 0; i < count; ++i) sockets_.push_back(open());
        thread_ = NamedThread("slow-crowd", [this] { loop(); });
    }
    ~SlowCrowd() {
        running_ = false;
        thread_.join();
    }
    uint64_t reopened() const { return reopened_.load(); }

private:
    std::shared_ptr<TcpSocket> open() {
        auto s = TcpSocket::connect("127.0.0.1", port_, 5000);
        if (s) s->writeWithTimeout(Data::view("GET / HTTP/1.1\r\nX-Slow: "), 1000);
        return s;
    }
    void loop() {
        while (running_.load()) {
            for (auto& s : sockets_) {
                if (!s || !s->writeWithTimeout(Data::view("a"), 100) || !s->read(16, 0)) {
                    s = open();
                    ++reopened_;
                }
            }
            sleepMs(200);
        }
    }

    const int port_;
    std::vector<std::shared_ptr<TcpSocket>> sockets_;
    std::atomic<bool> running_{true};
    std::atomic<uint64_t> reopened_{0};
    NamedThread thread_;
};

TEST_F(LocalServerTest, ThePageLoadsWhileMoreSlowConnectionsThanThreadsAreHeld) {
    SlowCrowd crowd(port, LocalServer::kMaxConnections + 12);
    ASSERT_TRUE(waitFor([&] { return server->displacedConnections() > 0; }, 30000));
    for (int i = 0; i < 16; ++i) {
        auto page = get("GET / HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(page) << i;
        EXPECT_EQ(page->body, "<p>built-in</p>");
        EXPECT_LE(server->openConnections(), LocalServer::kMaxConnections);
    }
    // The crowd was not given up: what the server closed was opened again.
    EXPECT_TRUE(waitFor([&] { return crowd.reopened() > 0; }, 30000));
}

TEST_F(LocalServerTest, UnfinishedWebSocketMessagesShareOneBound) {
    constexpr size_t kBound = 4 * 1048576;
    constexpr size_t kSent = 512 * 1024;  // of a message announced as 1 MiB
    constexpr size_t kCharged = kSent - WebSocketBudget::kFreeBytes;
    server->setWebSocketHeldMax(kBound);
    echoMessages(*server);
    const Bytes head = {0x02, 0xFF, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0};  // binary, no FIN, 1 MiB, zero mask
    const Bytes payload(kSent, 0x55);
    // Told it is too big: the close code 1009, or the end of the connection if the code was lost.
    const auto refusedNow = [](TcpSocket& s) {
        const auto got = s.read(16, 20);
        return !got || (!got->empty() && (*got)[0] == 0x88);
    };
    std::vector<std::shared_ptr<TcpSocket>> pages;
    size_t kept = 0, refusals = 0, heldMax = 0;
    for (int i = 0; i < 20; ++i) {
        auto s = upgraded(port);
        ASSERT_TRUE(s) << i;
        s->write(head);
        s->writeWithTimeout(payload, 5000);
        // One page at a time, so that which ones fit does not depend on the order of reads.
        bool refused = false;
        ASSERT_TRUE(waitFor([&] {
            heldMax = std::max(heldMax, server->webSocketHeld());
            return server->webSocketHeld() == (kept + 1) * kCharged || (refused = refusedNow(*s));
        }, 30000)) << i;
        (refused ? refusals : kept) += 1;
        pages.push_back(s);
    }
    // As many as fit keep their unfinished message; every other one was told it is too big.
    EXPECT_EQ(kept, kBound / kCharged);
    EXPECT_EQ(refusals, 20 - kept);
    EXPECT_LE(heldMax, kBound);
    EXPECT_EQ(server->webSocketHeld(), kept * kCharged);
    // A page's small message still goes through.
    auto page = upgraded(port);
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->write(Bytes{0x82, 0x82, 0, 0, 0, 0, 'o', 'k'}));
    EXPECT_EQ(page->readExact(4, 5000), (Bytes{0x82, 0x02, 'o', 'k'}));
    // What the connections held goes back when they end.
    pages.clear();
    EXPECT_TRUE(waitFor([&] { return server->webSocketHeld() == 0; }, 20000)) << server->webSocketHeld();
}

TEST_F(LocalServerTest, AHeadThatTricklesInPastTheDeadlineIsClosed) {
    server->setLimits(LocalServer::kMaxConnections, 500);
    auto s = connect();
    const std::string part = "GET /index.html HTTP/1.1\r\nX-Slow: ";
    ASSERT_TRUE(s->write(Data::view(part)));
    // One byte every 100 ms: each read alone is quick, the head never completes.
    bool closed = false;
    const int64_t deadline = Clock::ms() + 15000;
    while (!closed && Clock::ms() < deadline) {
        if (!s->write(Data::view("a"))) break;
        auto got = s->read(100, 100);
        closed = !got.has_value();
    }
    if (!closed) closed = !s->read(100, 2000).has_value();
    EXPECT_TRUE(closed) << "the slow head kept its connection for 15 s";
}

TEST(LocalServerPort, TheBusyPortIsReportedWhenTheWaitBegins) {
    auto holder = TcpListener::listenIPv4(0, true);
    ASSERT_TRUE(holder);
    test::TempDir dir;
    auto server = LocalServer::create(dir.path());
    const int64_t begin = Clock::ms();
    int64_t reportedAt = -1;
    int reports = 0;
    const int got = server->start(holder->port(), 3000, [&] {
        reportedAt = Clock::ms();
        ++reports;
    });
    const int64_t returnedAt = Clock::ms();
    EXPECT_NE(got, holder->port());
    EXPECT_EQ(reports, 1);
    // The whole wait is sure to pass before the start returns; the report comes at its beginning,
    // and the first half of the wait leaves a loaded machine room to make it.
    EXPECT_GE(returnedAt - begin, 3000);
    EXPECT_LT(reportedAt - begin, 3000 / 2) << "reported only after the wait";
    server->stop();

    // A free port waits for nothing and reports nothing.
    auto other = LocalServer::create(dir.path());
    bool told = false;
    EXPECT_GT(other->start(0, 3000, [&] { told = true; }), 0);
    EXPECT_FALSE(told);
    other->stop();
}

TEST(LocalServerPort, HeldPortIsRetriedThenASystemPortIsTaken) {
    auto holder = TcpListener::listenIPv4(0, true);
    ASSERT_TRUE(holder);
    test::TempDir dir;
    auto server = LocalServer::create(dir.path());
    const int64_t begin = Clock::ms();
    const int got = server->start(holder->port(), 1000);
    EXPECT_GE(Clock::ms() - begin, 1000);
    EXPECT_GT(got, 0);
    EXPECT_NE(got, holder->port());
    EXPECT_EQ(server->start(holder->port(), 1000), got);  // a second start only answers the port
    server->stop();
}

TEST(LocalServerPort, APortFreedDuringTheWaitIsTaken) {
    auto holder = TcpListener::listenIPv4(0, true);
    ASSERT_TRUE(holder);
    const int wanted = holder->port();
    std::thread freer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        holder.reset();
    });
    test::TempDir dir;
    auto server = LocalServer::create(dir.path());
    EXPECT_EQ(server->start(wanted, 30000), wanted);
    freer.join();
    server->stop();
}

}  // namespace
}  // namespace qxvell
