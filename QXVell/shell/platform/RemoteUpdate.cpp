#include "QXVell/shell/platform/RemoteUpdate.h"

#include <algorithm>

#include "QXVell/shell/Launch.h"
#include "QXVell/shell/update/Updater.h"
#include "QXVell/system/PowerAction.h"

namespace qxvell {

namespace {

constexpr int64_t kStep = 4;

int64_t percentOf(int64_t received, int64_t total) {
    if (received <= 0) return 0;
    if (received >= total) return 100;
    // received < total here, so the product only overflows for totals no download reaches.
    return received > INT64_MAX / 100 ? received / (total / 100) : received * 100 / total;
}

}  // namespace

bool UpdateProgress::follow(const std::string& name, const JSON::Value& payload) {
    if (name == "app-update-state") {
        if (payload.isObject() && JSON::string(payload, "state", "") == "downloading") percent_.set(0);
        // Whatever the new state, the controllers show it.
        return true;
    }
    if (name != "boot-progress" || !payload.isObject() || JSON::string(payload, "name", "") != "app-update") return false;
    const int64_t total = JSON::int_(payload, "total", 0);
    if (total < 1) return false;
    const int64_t percent = std::clamp<int64_t>(percentOf(JSON::int_(payload, "received", 0), total), 0, 100);
    return percent_.withLock([percent](int64_t& stored) {
        const int64_t change = percent > stored ? percent - stored : stored - percent;
        if (change <= kStep && !(percent == 100 && stored != 100)) return false;
        stored = percent;
        return true;
    });
}

namespace RemoteUpdate {

UpdaterCalls callsOf(Updater& updater) {
    return {[&updater] { return updater.checkForUpdate(); }, [&updater] { return updater.installUpdate(); },
            updater.config().current};
}

JSON::Value systemPower(const std::string& action) { return performPowerAction(action, Launch::isDevBuild()); }

JSON::Value command(const std::string& kind, const std::string& action, const PowerAction& power,
                    const std::optional<UpdaterCalls>& updater) {
    if (kind == "power" && power) return power(action);
    if (kind != "update" || !updater) return JSON::Value::object({{"ok", false}, {"why", "unsupported"}});
    const JSON::Value checked = updater->check();
    if (const std::string error = JSON::string(checked, "error", ""); !error.empty())
        return JSON::Value::object({{"ok", false}, {"why", "check"}, {"message", error}});
    if (!JSON::bool_(checked, "hasUpdate", false))
        return JSON::Value::object({{"ok", true}, {"state", "latest"}, {"version", updater->version}});
    const JSON::Value installed = updater->install();
    const std::string error = JSON::string(installed, "error", "");
    return JSON::Value::object({{"ok", error.empty()},
                                {"state", JSON::string(installed, "state", "")},
                                {"version", JSON::string(installed, "latestVersion", "")},
                                {"why", error}});
}

JSON::Value progressDocument(const JSON::Value& status, int64_t percent) {
    std::string state = JSON::string(status, "state", "idle");
    if (state == "failed") state = "error";
    return JSON::Value::object({{"state", state},
                                {"version", JSON::string(status, "latestVersion", "")},
                                {"progress", state == "restarting" ? int64_t(100) : percent},
                                {"why", JSON::string(status, "error", "")}});
}

}  // namespace RemoteUpdate
}  // namespace qxvell
