// Every socket the transport makes is close-on-exec from its creation, so that a process started
// by another thread at that moment never inherits it. This program puts its own `socket` in
// front of the C library's (it passes every call on unchanged) and records the type asked for.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "QXVellCore/transport/Rudp.h"

namespace {

std::mutex typesLock;
std::vector<int> types;

}  // namespace

extern "C" int socket(int domain, int type, int protocol) {
    {
        std::lock_guard<std::mutex> lock(typesLock);
        types.push_back(type);
    }
    return int(syscall(SYS_socket, domain, type, protocol));
}

using namespace qxvell;

TEST(RudpSocketFlagsTest, EndpointAndPunchingSocketsAreCloseOnExecFromTheStart) {
    {
        // Only the sockets made here: other tests of this program make their own.
        std::lock_guard<std::mutex> lock(typesLock);
        types.clear();
    }
    auto udp = Rudp::initOnPort(0);
    ASSERT_TRUE(udp);
    auto owner = RudpConn::init(udp, 1, Bytes(32, 1));
    auto fans = udp->openFans(owner, 3);
    EXPECT_EQ(fans.size(), 3u);
    udp->dropFans(fans);
    udp->close();
    std::lock_guard<std::mutex> lock(typesLock);
    ASSERT_GE(types.size(), 4u);
    for (const int t : types) EXPECT_TRUE(t & SOCK_CLOEXEC) << t;
}
