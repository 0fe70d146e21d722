#include "LoopbackTcp.h"

#include "QXVellCore/foundation/TcpListener.h"

namespace qxvell::test {

std::pair<std::shared_ptr<TcpSocket>, std::shared_ptr<TcpSocket>> loopbackTcpPair() {
    auto listener = TcpListener::listenIPv4(0, true);
    if (!listener) return {};
    auto dialled = TcpSocket::connect("127.0.0.1", listener->port(), 5000);
    if (!dialled) return {};
    auto accepted = listener->accept(5000);
    if (!accepted) return {};
    return {dialled, accepted};
}

}  // namespace qxvell::test
