#pragma once
// The pages' media and input channels over WebSockets of the loopback server. Until the viewer
// arrives no channel is accepted: there is no session whose media could travel on one.
#include <cstdint>
#include <memory>
#include <string>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/Locked.h"
#include "QXVellCore/foundation/LogThrottle.h"

namespace qxvell {

class VellHost;
class WebSocketConn;

class WsBridge {
public:
    explicit WsBridge(VellHost& host);
    WsBridge(const WsBridge&) = delete;
    WsBridge& operator=(const WsBridge&) = delete;

    enum class Refusal { none, origin, address, noChannel };
    // Why a connection with this target and origin is refused: a page of another origin, a wrong
    // path or token, or (while no viewer serves channels) nothing to carry.
    Refusal check(const std::string& target, const std::string& origin);

    // The local server's WebSocket hook; runs on the connection's thread.
    void accept(const std::string& target, const std::string& origin, const std::shared_ptr<WebSocketConn>& conn);
    // One media message of the session in that video slot to the page that owns the slot.
    bool forward(int64_t slot, uint8_t kind, ByteView body);
    void closeAll();

    // The page origin connections must come from; "" accepts any.
    Locked<std::string> origin;
    // The access token the pages present, fixed for the bridge's life.
    const std::string token;

private:
    VellHost& host_;
    // Refusals come in floods when a page retries; one line a second says how many.
    LogThrottle refusals_;
};

}  // namespace qxvell
