#include "QXVell/system/PowerAction.h"

#include <cstdlib>

#include "QXVell/system/Logind.h"
#include "QXVellCore/foundation/Log.h"

namespace qxvell {

JSON::Value performPowerAction(const std::string& action, bool devBuild) {
    if (action != "shutdown" && action != "restart") return JSON::Value::object({{"ok", false}, {"why", "bad"}});
    if (devBuild) {
        const char* real = nullptr;
#ifdef QXVELL_DEV
        real = std::getenv("QXVELL_DEV_POWER_REAL");
#endif
        if (!real || std::string(real) != "1") {
            Log::write("[电源] 开发版干跑：" + action);
            return JSON::Value::object({{"ok", true}});
        }
    }
    auto logind = Logind::shared();
    const Logind::Reply reply = !logind ? Logind::Reply{false, "没有 logind"}
                                : action == "shutdown" ? logind->powerOff(false)
                                                       : logind->reboot(false);
    if (reply.ok) return JSON::Value::object({{"ok", true}});
    Log::write("[电源] 系统没有接受 " + action + "：" + reply.error);
    return JSON::Value::object({{"ok", false}, {"why", "unsupported"}, {"message", reply.error}});
}

}  // namespace qxvell
