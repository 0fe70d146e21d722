#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <future>
#include <thread>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/TcpListener.h"
#include "QXVellCore/foundation/TcpSocket.h"

using namespace qxvell;

namespace {

// A connected pair over IPv4 loopback: `client` dialled, `server` accepted.
struct Pair {
    std::shared_ptr<TcpListener> listener = TcpListener::listenIPv4(0, true);
    std::shared_ptr<TcpSocket> client;
    std::shared_ptr<TcpSocket> server;
    Pair() {
        client = TcpSocket::connect("127.0.0.1", listener->port(), 5000);
        server = listener->accept(5000);
    }
};

}  // namespace

TEST(AcceptBackoff, PausesGrowWhileOutOfDescriptorsAndEndWithTheEpisode) {
    AcceptBackoff backoff;
    struct Step {
        int error;
        int64_t pause;
        bool began;
    };
    const Step steps[] = {
        {0, 0, false},           {EMFILE, 5, true},       {EMFILE, 10, false},    {ENFILE, 20, false},
        {EMFILE, 40, false},     {EMFILE, 80, false},     {EMFILE, 100, false},   {ENOBUFS, 100, false},
        {0, 0, false},           {ECONNABORTED, 0, false}, {ENFILE, 5, true},     {ENOMEM, 10, false},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        EXPECT_EQ(backoff.next(steps[i].error), steps[i].pause) << i;
        EXPECT_EQ(backoff.episodeBegan(), steps[i].began) << i;
    }
}

TEST(TcpListenerTest, AnAcceptWithoutDescriptorsReportsTheError) {
    // The limit is lowered in a child, so this test process keeps its own.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto listener = TcpListener::listenIPv4(0, true);
        auto client = listener ? TcpSocket::connect("127.0.0.1", listener->port(), 5000) : nullptr;
        if (!client) _exit(2);
        const int lowest = ::dup(0);
        ::close(lowest);
        const rlimit tight{rlim_t(lowest), rlim_t(lowest)};
        if (setrlimit(RLIMIT_NOFILE, &tight) != 0) _exit(3);
        int error = 0;
        auto accepted = listener->accept(5000, &error);
        _exit(!accepted && error == EMFILE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TcpSocketTest, ConnectRefusesPortsOutsideTheRange) {
    auto open = TcpListener::listenIPv4(0, true);
    for (int port : {0, -1, 65536, open->port() + 65536}) EXPECT_EQ(TcpSocket::connect("127.0.0.1", port, 5000), nullptr) << port;
    EXPECT_EQ(open->accept(0), nullptr);
    auto closedPort = TcpListener::listenIPv4(0, true);
    const int port = closedPort->port();
    closedPort.reset();
    EXPECT_EQ(TcpSocket::connect("127.0.0.1", port, 5000), nullptr);
}

TEST(TcpSocketTest, PeerTextsOfDialledAndAcceptedSockets) {
    auto listener = TcpListener::listenDualStack(0);
    ASSERT_NE(listener, nullptr);

    auto v6 = TcpSocket::connect("[::1]", listener->port(), 5000);
    ASSERT_NE(v6, nullptr);
    EXPECT_EQ(v6->peer(), "[::1]:" + std::to_string(listener->port()));
    EXPECT_TRUE(v6->isIPv6());
    auto accepted6 = listener->accept(5000);
    ASSERT_NE(accepted6, nullptr);
    EXPECT_EQ(accepted6->peer(), "[::1]:" + std::to_string(socketLocalPort(v6->fd())));

    // An IPv4 client of a dual-stack listener shows in dotted form, not as ::ffff:127.0.0.1.
    auto v4 = TcpSocket::connect("127.0.0.1", listener->port(), 5000);
    ASSERT_NE(v4, nullptr);
    EXPECT_FALSE(v4->isIPv6());
    auto accepted4 = listener->accept(5000);
    ASSERT_NE(accepted4, nullptr);
    EXPECT_EQ(accepted4->peer(), "127.0.0.1:" + std::to_string(socketLocalPort(v4->fd())));
}

TEST(TcpSocketTest, ResolveListsIPv4BeforeIPv6AndDropsBrackets) {
    auto v6 = TcpSocket::resolve("[::1]", 80, SocketKind::stream);
    ASSERT_EQ(v6.size(), 1u);
    EXPECT_EQ(TcpSocket::addressFamily(v6[0]), AF_INET6);
    auto v4 = TcpSocket::resolve("127.0.0.1", 80, SocketKind::datagram);
    ASSERT_EQ(v4.size(), 1u);
    EXPECT_EQ(TcpSocket::addressFamily(v4[0]), AF_INET);
    EXPECT_EQ(TcpSocket::addressFamily({}), 0);
}

TEST(TcpSocketTest, DataArrivesWholeAndInOrder) {
    Pair p;
    ASSERT_TRUE(p.client && p.server);
    Bytes big(1 << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
    auto writer = std::async(std::launch::async, [&] { return p.client->write(big); });
    auto got = p.server->readExact(big.size(), 10000);
    EXPECT_TRUE(writer.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, big);
    EXPECT_TRUE(p.client->write({}));
}

// A frame head and its payload leave in one gathered write and are read straight into separate
// buffers: the bytes on the wire are the parts in order, whatever the split on either side.
TEST(TcpSocketTest, GatheredWritesAndScatteredReadsKeepTheBytesInOrder) {
    Pair p;
    ASSERT_TRUE(p.client && p.server);
    Bytes big(3 << 20);  // several times the socket buffers: many partial sends and reads
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 13 + 1);
    const ByteView all(big);
    const ByteView out[] = {all.first(10), {}, all.subspan(10, 1 << 20), all.subspan(10 + (1 << 20))};
    auto writer = std::async(std::launch::async, [&] { return p.client->writePartsWithTimeout(out, 30000); });

    Bytes head(3), middle((2 << 20) - 3), tail(big.size() - (2 << 20));
    const MutableByteView in[] = {head, {}, middle, tail};
    ASSERT_TRUE(p.server->readExactlyInto(in, 30000));
    EXPECT_TRUE(writer.get());
    Bytes joined = head;
    joined.insert(joined.end(), middle.begin(), middle.end());
    joined.insert(joined.end(), tail.begin(), tail.end());
    EXPECT_TRUE(joined == big);

    // Without a deadline too; a stream that ends early fills nothing it can vouch for.
    const ByteView small[] = {Data::view("ab"), Data::view("cd")};
    ASSERT_TRUE(p.client->writeParts(small));
    Bytes four(4);
    const MutableByteView fourView[] = {four};
    ASSERT_TRUE(p.server->readExactlyInto(fourView, 5000));
    EXPECT_EQ(four, Data::bytes("abcd"));
    ASSERT_TRUE(p.client->write(Data::bytes("xy")));
    p.client->close();
    EXPECT_FALSE(p.server->readExactlyInto(fourView, 5000));
    EXPECT_FALSE(p.client->writeParts(small));
}

TEST(TcpSocketTest, ReadExactEdgeCases) {
    Pair p;
    ASSERT_TRUE(p.client && p.server);
    EXPECT_FALSE(p.server->readExact(1, 0));  // no time at all
    ASSERT_TRUE(p.client->write(Data::bytes("xyz")));
    EXPECT_EQ(p.server->readExact(3, INT64_MAX), Data::bytes("xyz"));  // "forever" must not overflow

    // A short stream that ends gives none, not the 4 bytes.
    ASSERT_TRUE(p.client->write(Data::bytes("abcd")));
    p.client->close();
    EXPECT_FALSE(p.server->readExact(10, 5000));

    p.server->close();
    EXPECT_EQ(p.server->readExact(0, 1000), Bytes{});
}

TEST(TcpSocketTest, ReadGivesEmptyOnTimeoutAndNoneAtEnd) {
    Pair p;
    ASSERT_TRUE(p.client && p.server);
    EXPECT_EQ(p.server->read(100, 50), Bytes{});
    ASSERT_TRUE(p.client->write(Data::bytes("hello")));
    EXPECT_EQ(p.server->read(3, 5000), Data::bytes("hel"));
    EXPECT_EQ(p.server->readSome(100, 5000), Data::bytes("lo"));
    p.client->close();
    EXPECT_FALSE(p.server->read(100, 5000));
}

TEST(TcpSocketTest, ClosedSocketRefusesEverything) {
    Pair p;
    ASSERT_TRUE(p.client && p.server);
    p.client->close();
    p.client->close();
    EXPECT_TRUE(p.client->isClosed());
    EXPECT_FALSE(p.client->write(Data::bytes("x")));
    EXPECT_FALSE(p.client->writeWithTimeout(Data::bytes("x"), 1000));
    EXPECT_FALSE(p.client->read(1, 1000));
    EXPECT_FALSE(p.server->isClosed());  // the peer's end is not marked closed by the failure
}

TEST(TcpSocketTest, CloseWakesABlockedReader) {
    Pair p;
    ASSERT_TRUE(p.client && p.server);
    std::promise<int64_t> returnedAt;
    std::atomic<bool> gotData{true};
    std::thread reader([&] {
        gotData = p.server->readExact(16, 45000).has_value();
        returnedAt.set_value(Clock::ms());
    });
    // Whether the reader is already blocked or not yet started, close must end its read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int64_t closedAt = Clock::ms();
    p.server->close();
    auto future = returnedAt.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(future.get() - closedAt, 5000);
    reader.join();
    EXPECT_FALSE(gotData);
}

TEST(TcpSocketTest, WriteToAResetPeerFailsWithoutSignal) {
    // SIGPIPE keeps its default action here: a send without MSG_NOSIGNAL would end the test.
    Pair p;
    ASSERT_TRUE(p.client && p.server);
    const linger abort{1, 0};
    ASSERT_EQ(setsockopt(p.server->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    p.server.reset();  // closes with a reset
    bool failed = false;
    const Bytes chunk(4096, 1);
    const int64_t deadline = Clock::ms() + 10000;
    while (!failed && Clock::ms() < deadline) failed = !p.client->write(chunk);
    EXPECT_TRUE(failed);
    EXPECT_FALSE(p.client->writeWithTimeout(chunk, 1000));
}

TEST(TcpSocketTest, WriteWithTimeoutRestoresTheSendTimeout) {
    Pair p;
    ASSERT_TRUE(p.client && p.server);
    p.client->setBufferSizes(4096, 4096);
    const timeval before{7, 0};  // whole seconds: the kernel rounds to its tick
    ASSERT_EQ(setsockopt(p.client->fd(), SOL_SOCKET, SO_SNDTIMEO, &before, sizeof before), 0);
    auto sendTimeout = [&] {
        timeval tv{};
        socklen_t len = sizeof tv;
        getsockopt(p.client->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
        return std::pair(tv.tv_sec, tv.tv_usec);
    };

    EXPECT_TRUE(p.client->writeWithTimeout(Data::bytes("small"), 1000));
    EXPECT_EQ(sendTimeout(), std::pair(before.tv_sec, before.tv_usec));

    // Nobody reads: 64 MiB cannot fit into the buffers, so the deadline ends the write.
    const Bytes huge(64 << 20, 2);
    const int64_t start = Clock::ms();
    EXPECT_FALSE(p.client->writeWithTimeout(huge, 300));
    EXPECT_LT(Clock::ms() - start, 5000);
    EXPECT_EQ(sendTimeout(), std::pair(before.tv_sec, before.tv_usec));
}

TEST(TcpListenerTest, ListensOnTheChosenPortAndStopsAccepting) {
    auto listener = TcpListener::listen(0, true);
    ASSERT_NE(listener, nullptr);
    EXPECT_GT(listener->port(), 0);
    EXPECT_EQ(listener->port(), socketLocalPort(listener->fd()));
    EXPECT_EQ(listener->accept(50), nullptr);  // nobody dialled
    EXPECT_EQ(TcpListener::listenIPv4(65536, true), nullptr);

    auto waiting = std::async(std::launch::async, [&] {
        auto s = listener->accept(1500);
        return s == nullptr;
    });
    listener->close();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    EXPECT_TRUE(listener->isClosed());
    const int64_t start = Clock::ms();
    EXPECT_EQ(listener->accept(5000), nullptr);
    EXPECT_LT(Clock::ms() - start, 1000);
}

TEST(TcpSocketTest, PollReportsAnInvalidDescriptor) {
    EXPECT_EQ(pollSocket(-1, true, 10), -1);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(pollSocket(fds[0], true, 10), -1);
}
