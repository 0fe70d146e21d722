#include "QXVellCore/viewer/WsBridge.h"

#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/host/WebSocketConn.h"

namespace qxvell {

WsBridge::WsBridge(VellHost& host) : token(Random::hex(16)), host_(host) {
    host_.journal().add("WsBridge.init");
}

void WsBridge::accept(const std::string&, const std::string&, const std::shared_ptr<WebSocketConn>& conn) {
    Log::write("[界面] 拒绝了一条来路不对的 WebSocket 连接");
    if (conn) conn->close();
}

bool WsBridge::forward(int64_t, uint8_t, ByteView) { return false; }

void WsBridge::closeAll() { host_.journal().add("WsBridge.closeAll"); }

}  // namespace qxvell
