// Bytes a page sends on an upgraded WebSocket connection, read as messages until the stream ends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/host/WebSocketConn.h"
#include "QXVellCore/host/WebSocketFrame.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)WebSocketFrame::parseHead(ByteView(data, size));
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    // Part of the input arrives with the upgrade, the rest on the socket.
    const size_t split = size > 0 ? data[0] % (size + 1) : 0;
    Bytes buffered(data, data + split);
    size_t off = split;
    while (off < size) {
        const ssize_t n = ::write(fds[1], data + off, size - off);
        if (n <= 0) break;
        off += size_t(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    auto conn = WebSocketConn::create(std::make_shared<TcpSocket>(fds[0], "fuzz"), std::move(buffered));
    for (int i = 0; i < 100000; ++i) {
        if (!conn->receive(50)) break;
    }
    conn->close();
    ::close(fds[1]);
    return 0;
}
