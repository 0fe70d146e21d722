#pragma once
// A WebSocket client as a page is one: opens the upgrade on loopback with an Origin header, sends
// masked binary frames and reads the server's frames.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {
class TcpSocket;
}

namespace qxvell::test {

class WsTestClient {
public:
    // Connects and upgrades; none when the server did not answer 101 within the time-out.
    static std::unique_ptr<WsTestClient> open(int port, const std::string& target, const std::string& origin,
                                              int64_t timeoutMs = 10000);
    explicit WsTestClient(std::shared_ptr<TcpSocket> socket);
    ~WsTestClient();

    bool send(ByteView payload);
    // The payload of the next data frame; none on a close, an error or the time-out.
    std::optional<Bytes> receive(int64_t timeoutMs = 10000);
    // True when the server ended the connection within the time-out.
    bool waitClosed(int64_t timeoutMs = 10000);
    const std::shared_ptr<TcpSocket>& socket() const { return socket_; }

private:
    std::shared_ptr<TcpSocket> socket_;
};

}  // namespace qxvell::test
