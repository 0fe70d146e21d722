// Every descriptor the foundation makes is closed on exec: a child process started later (a
// terminal, a helper) must inherit none of the program's sockets or files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Http.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/TcpListener.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/foundation/UdpSocket.h"
#include "support/StandInHttpServer.h"
#include "support/TempDir.h"

using namespace qxvell;
namespace fs = std::filesystem;

namespace {

std::set<int> openDescriptors() {
    std::set<int> fds;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        fds.insert(std::stoi(it->path().filename().string()));
    }
    // The listing's own descriptor is closed by now.
    std::erase_if(fds, [](int fd) { return ::fcntl(fd, F_GETFD) < 0; });
    return fds;
}

// What `make` opened (and keeps open while its result lives): each descriptor with whether it
// is closed on exec.
std::vector<std::pair<int, bool>> madeBy(const std::function<std::shared_ptr<void>()>& make,
                                         std::shared_ptr<void>& keep) {
    const std::set<int> before = openDescriptors();
    keep = make();
    std::vector<std::pair<int, bool>> made;
    for (int fd : openDescriptors()) {
        if (before.contains(fd)) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        made.emplace_back(fd, (flags & FD_CLOEXEC) != 0);
    }
    return made;
}

bool isNetworkSocket(int fd) {
    int domain = 0;
    socklen_t length = sizeof domain;
    return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && (domain == AF_INET || domain == AF_INET6);
}

}  // namespace

TEST(Descriptors, EveryKindIsClosedOnExec) {
    test::TempDir root;
    auto listener = TcpListener::listenIPv4(0, true);
    ASSERT_TRUE(listener);
    std::shared_ptr<TcpSocket> dialled;

    const struct {
        const char* what;
        std::function<std::shared_ptr<void>()> make;
        // Only network sockets count: libcurl keeps a private wake-up pair of local sockets per
        // handle that no option reaches.
        bool networkOnly = false;
    } cases[] = {
        {"IPv4 listener", [] { return std::shared_ptr<void>(TcpListener::listenIPv4(0, true)); }},
        {"dual-stack listener", [] { return std::shared_ptr<void>(TcpListener::listen(0, false)); }},
        {"dialled TCP socket",
         [&] {
             dialled = TcpSocket::connect("127.0.0.1", listener->port(), 5000);
             return std::shared_ptr<void>(dialled);
         }},
        {"accepted TCP socket", [&] { return std::shared_ptr<void>(listener->accept(5000)); }},
        {"UDP socket", [] { return std::shared_ptr<void>(UdpSocket::bind(0, true, true)); }},
        {"log file",
         [&] {
             Log::setPath((root / "qxvell.log").string());
             Log::write("[测试] 描述符");
             return std::shared_ptr<void>(nullptr, [](void*) { Log::resetForTesting(); });
         }},
        {"HTTP connection",
         [] {
             // The call stays open on a silent path until the server stops.
             auto server = std::make_shared<test::StandInHttpServer>();
             test::StandInResponse silent;
             silent.neverAnswer = true;
             server->on("/silent", silent);
             auto call = std::make_shared<std::future<HttpReply>>(std::async(std::launch::async, [server] {
                 return Http::request("GET", server->url("/silent"), {}, std::nullopt, 30);
             }));
             EXPECT_TRUE(server->waitForRequests(1, 20'000));
             return std::shared_ptr<void>(nullptr, [server, call](void*) {
                 server->stop();
                 call->wait();
             });
         },
         true},
    };
    for (const auto& c : cases) {
        std::shared_ptr<void> keep;
        auto made = madeBy(c.make, keep);
        if (c.networkOnly) std::erase_if(made, [](const auto& fd) { return !isNetworkSocket(fd.first); });
        EXPECT_FALSE(made.empty()) << c.what << ": nothing was opened";
        for (const auto& [fd, closedOnExec] : made) {
            std::error_code ec;
            EXPECT_TRUE(closedOnExec) << c.what << ": descriptor " << fd << " ("
                                      << fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string() << ")";
        }
    }
}
