#pragma once
// The login-window agent: a root service that takes the credential a user's desktop program left
// for it and keeps the machine reachable while nobody is logged in. Every 2 s it checks whether
// the seat shows its login screen and no desktop program is alive; only then does it run a host
// service of its own, and it takes it offline as soon as either changes, ending the process once
// a user session owns the seat. Main thread only.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "QXVell/login/LoginFiles.h"
#include "QXVell/login/LoginPaths.h"

namespace qxvell {

class AgentPlatform;
class HeadlessHostPlatform;
class VellHost;

class LoginAgent {
public:
    static constexpr int64_t kTickMs = 2000;
    static constexpr int64_t kNoCredentialPauseMs = 60000;

    // Everything the agent asks the system, so that the whole mode runs in a test.
    struct Seams {
        LoginPaths paths;
        // The user whose files root trusts is read from the record root wrote; files root itself
        // keeps (the record) must belong to this user: root on the machine.
        uid_t self = 0;
        std::function<bool()> isAtLoginWindow;
        std::function<int64_t()> nowSeconds;
        std::function<void(int64_t ms)> sleepMs;
        // Made afresh each time the agent goes online: the login screen's display may have changed.
        std::function<std::shared_ptr<AgentPlatform>()> agentPlatform;
        // Ends the process with status 0 once the current tick returns.
        std::function<void()> exit;
        // A line straight to standard error, without the log's time stamp.
        std::function<void(const std::string&)> errorLine;
        std::string machineId;
    };

    // Claims the data folder, reads and checks the credential once and prepares the agent's
    // settings and sealed credential from it. Without a usable credential: the line on standard
    // error, the 60 s pause, and none. `status` gets the exit status for a refused data folder.
    static std::unique_ptr<LoginAgent> prepare(Seams seams, int* status = nullptr);
    ~LoginAgent();
    LoginAgent(const LoginAgent&) = delete;
    LoginAgent& operator=(const LoginAgent&) = delete;

    // One timer step.
    void tick();
    // The desktop program's heartbeat is fresh; a file that fails root's checks counts as none
    // (logged once for each new reason).
    bool isMainAppAlive();
    // The running host, or null while the agent waits.
    const std::shared_ptr<VellHost>& host() const { return host_; }
    const LoginFiles::Credential& credential() const { return credential_; }
    // Stops a running host: the end of the process.
    void shutdown();

private:
    struct State;
    LoginAgent(Seams seams, uid_t user, LoginFiles::Credential credential, std::unique_ptr<State> state);

    Seams seams_;
    uid_t user_;
    LoginFiles::Credential credential_;
    std::unique_ptr<State> state_;
    std::shared_ptr<HeadlessHostPlatform> platform_;
    std::shared_ptr<VellHost> host_;
    LoginFiles::Check heartbeatCheck_ = LoginFiles::Check::Ok;
};

// The mode as the program runs it: the machine's paths, logind, the greeter's display, a GLib
// main loop with the 2 s timer. Returns the exit status.
int loginAgentMain();

}  // namespace qxvell
