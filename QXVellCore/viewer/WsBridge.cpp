#include "QXVellCore/viewer/WsBridge.h"

#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/host/WebSocketConn.h"

namespace qxvell {

WsBridge::WsBridge(VellHost& host) : token(Random::hex(16)), host_(host) {
    host_.journal().add("WsBridge.init");
}

WsBridge::Refusal WsBridge::check(const std::string& target, const std::string& origin) {
    const std::string allowed = this->origin.get();
    if (!allowed.empty() && origin != allowed) return Refusal::origin;
    const std::string prefix = "/vell?token=" + token + "&win=";
    if (target.size() <= prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return Refusal::address;
    return Refusal::noChannel;
}

void WsBridge::accept(const std::string& target, const std::string& origin, const std::shared_ptr<WebSocketConn>& conn) {
    switch (check(target, origin)) {
        case Refusal::origin:
            refusals_.write("origin", "[界面] 拒绝了一条来路不对的 WebSocket 连接");
            break;
        case Refusal::address:
            refusals_.write("address", "[界面] 拒绝了一条 WebSocket 连接：地址或令牌不对");
            break;
        case Refusal::noChannel:
        case Refusal::none:
            refusals_.write("channel", "[界面] 拒绝了一条 WebSocket 连接：还没有会话用得上画面通道");
            break;
    }
    if (conn) conn->close();
}

bool WsBridge::forward(int64_t, uint8_t, ByteView) { return false; }

void WsBridge::closeAll() { host_.journal().add("WsBridge.closeAll"); }

}  // namespace qxvell
