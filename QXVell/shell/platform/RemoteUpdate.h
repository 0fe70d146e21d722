#pragma once
// What a controlling device sees of this machine's self-update and power: the reply to its update
// or power request, and the download progress it is shown while the update runs. The progress is
// followed from the updater's own events.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Locked.h"

namespace qxvell {

class Updater;

// The download percentage of the running update. Controllers are told again only when it moved by
// more than 4 or reached 100, so a fast download does not flood them with status messages.
class UpdateProgress {
public:
    // An event on its way to the page; true when the controllers should get the host status again.
    // Any thread.
    bool follow(const std::string& name, const JSON::Value& payload);
    int64_t percent() const { return percent_.get(); }

private:
    Locked<int64_t> percent_{0};
};

namespace RemoteUpdate {

// The updater as a remote request drives it: its check and its install request, each giving the
// status document, and the program's own version.
struct UpdaterCalls {
    std::function<JSON::Value()> check;
    std::function<JSON::Value()> install;
    std::string version;
};
UpdaterCalls callsOf(Updater& updater);

using PowerAction = std::function<JSON::Value(const std::string& action)>;

// This machine's own restart or shutdown as the desktop program runs it: through the login
// manager (a developer build only logs it unless told otherwise, see performPowerAction).
JSON::Value systemPower(const std::string& action);

// "power" goes to the power action unchanged; "update" checks, then installs what was found; any
// other kind, or an update without an updater, is unsupported. The check may take as long as its
// network request.
JSON::Value command(const std::string& kind, const std::string& action, const PowerAction& power,
                    const std::optional<UpdaterCalls>& updater);

// {"state", "version", "progress", "why"} from the updater's status document (an empty object
// without an updater) and the followed percentage.
JSON::Value progressDocument(const JSON::Value& status, int64_t percent);

}  // namespace RemoteUpdate
}  // namespace qxvell
