#pragma once
// What the seat shows, as the login manager tells it: the login screen (no user session owns the
// seat) or somebody's session; and the login screen's X display.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QXVell/system/Logind.h"

namespace qxvell {

class AgentPlatform;
struct LoginPaths;

namespace LoginSeat {

inline constexpr const char* kSeat = "seat0";

// No active session of class "user": a greeter alone, a lock screen's session or no session at
// all is the login screen.
bool atLoginWindow(const std::vector<Logind::SeatSession>& sessions);
// Over logind; false when it cannot be asked (the agent then stays offline).
bool isAtLoginWindow();

// The greeter session's display, the active greeter first; none without one that has a display.
std::optional<Logind::SeatSession> greeter(const std::vector<Logind::SeatSession>& sessions);

// Where display managers keep the X authority of the login screen's display, in the order tried.
std::vector<std::string> xauthorityCandidates(const LoginPaths& paths, const std::string& display, uid_t greeterUid);

// The agent platform of the login screen's display: its X authority is taken from the first
// candidate file owned by root or the greeter's user and writable by nobody else. Without a
// display that opens, an agent platform that cannot watch or control (logged).
std::shared_ptr<AgentPlatform> greeterAgentPlatform(const LoginPaths& paths);

}  // namespace LoginSeat
}  // namespace qxvell
