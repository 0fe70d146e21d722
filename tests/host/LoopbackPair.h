#pragma once
// Two ends of one TCP connection on 127.0.0.1, for tests that drive a protocol over a real socket.
#include <gtest/gtest.h>

#include "QXVellCore/foundation/TcpListener.h"
#include "QXVellCore/foundation/TcpSocket.h"

namespace qxvell::test {

struct LoopbackPair {
    std::shared_ptr<TcpSocket> server;
    std::shared_ptr<TcpSocket> client;

    static LoopbackPair open() {
        LoopbackPair pair;
        auto listener = TcpListener::listenIPv4(0, true);
        EXPECT_TRUE(listener);
        if (!listener) return pair;
        pair.client = TcpSocket::connect("127.0.0.1", listener->port(), 5000);
        pair.server = listener->accept(5000);
        EXPECT_TRUE(pair.client && pair.server);
        return pair;
    }
};

}  // namespace qxvell::test
