#include "QXVell/login/LoginSeat.h"

#include <X11/Xauth.h>
#include <X11/Xlib.h>
#include <cstdio>
#include <memory>

#include "QXVell/input/LinuxAgentPlatform.h"
#include "QXVell/login/LoginPaths.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/host/AgentPlatform.h"

namespace qxvell::LoginSeat {

namespace {

constexpr size_t kMaxXauthorityBytes = 64 * 1024;

// ":0" or ":0.0" gives "0"; anything else none.
std::optional<std::string> displayNumber(const std::string& display) {
    if (display.size() < 2 || display[0] != ':') return std::nullopt;
    const std::string rest = display.substr(1, display.find('.') == std::string::npos ? std::string::npos
                                                                                       : display.find('.') - 1);
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return rest;
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// The display's MIT cookie from the file, when the file passes root's checks.
bool useXauthority(const std::string& path, const std::string& number, uid_t greeterUid) {
    const auto rootsOrGreeters = [greeterUid](const FileIO::FileFacts& file) {
        return (file.owner == 0 || file.owner == greeterUid) && (file.mode & 022) == 0;
    };
    auto bytes = FileIO::readRegularText(path, kMaxXauthorityBytes, FileIO::Links::refuse, rootsOrGreeters);
    if (!bytes || bytes->empty()) return false;
    std::unique_ptr<FILE, FileCloser> file(::fmemopen(bytes->data(), bytes->size(), "rb"));
    if (!file) return false;
    static const std::string kCookie = "MIT-MAGIC-COOKIE-1";
    bool found = false;
    while (Xauth* entry = XauReadAuth(file.get())) {
        const std::string name(entry->name, entry->name_length);
        const std::string entryNumber(entry->number, entry->number_length);
        if (!found && name == kCookie && entryNumber == number &&
            (entry->family == FamilyLocal || entry->family == FamilyWild)) {
            // Every later connection of this process to an X server presents this cookie.
            XSetAuthorization(entry->name, entry->name_length, entry->data, entry->data_length);
            found = true;
        }
        XauDisposeAuth(entry);
    }
    return found;
}

}  // namespace

bool atLoginWindow(const std::vector<Logind::SeatSession>& sessions) {
    for (const auto& s : sessions)
        if (s.active && s.sessionClass == "user") return false;
    return true;
}

bool isAtLoginWindow() {
    const auto logind = Logind::shared();
    if (!logind) return false;
    const auto sessions = logind->seatSessions(kSeat);
    return sessions && atLoginWindow(*sessions);
}

std::optional<Logind::SeatSession> greeter(const std::vector<Logind::SeatSession>& sessions) {
    std::optional<Logind::SeatSession> found;
    for (const auto& s : sessions) {
        if (s.sessionClass != "greeter" || s.display.empty()) continue;
        if (!found || (s.active && !found->active)) found = s;
    }
    return found;
}

std::vector<std::string> xauthorityCandidates(const LoginPaths& paths, const std::string& display, uid_t greeterUid) {
    const std::string uid = std::to_string(greeterUid);
    return {paths.under("/run/lightdm/root/" + display).string(),
            paths.under("/var/run/lightdm/root/" + display).string(),
            paths.under("/run/user/" + uid + "/gdm/Xauthority").string(),
            paths.under("/var/lib/lightdm/.Xauthority").string()};
}

std::shared_ptr<AgentPlatform> greeterAgentPlatform(const LoginPaths& paths) {
    std::optional<Logind::SeatSession> session;
    if (const auto logind = Logind::shared()) {
        if (const auto sessions = logind->seatSessions(kSeat)) session = greeter(*sessions);
    }
    const auto number = session ? displayNumber(session->display) : std::nullopt;
    if (!number) {
        Log::write("[登录窗口] 找不到登录界面的 X 显示，这台设备的画面不能给别人看");
        return std::make_shared<NoAgentPlatform>();
    }
    bool authorized = false;
    for (const auto& path : xauthorityCandidates(paths, session->display, session->uid)) {
        if ((authorized = useXauthority(path, *number, session->uid))) break;
    }
    if (!authorized) Log::write("[登录窗口] 没找到登录界面 " + session->display + " 的 X 授权文件，不带授权去连");
    if (auto x11 = LinuxAgentPlatform::create(session->display, paths.dataFolder() / "x11-leftovers.json")) return x11;
    Log::write("[登录窗口] 打不开登录界面的 X 显示（" + session->display + "），这台设备的画面不能给别人看");
    return std::make_shared<NoAgentPlatform>();
}

}  // namespace qxvell::LoginSeat
