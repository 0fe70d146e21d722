#include "QXVell/login/LoginAgent.h"

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <csignal>
#include <vector>
#include <cstdio>
#include <cstdlib>

#include "QXVell/DataFolder.h"
#include "QXVell/HeadlessHostPlatform.h"
#include "QXVell/login/LoginSeat.h"
#include "QXVell/login/LoginService.h"
#include "QXVell/shell/Launch.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

namespace {

constexpr const char* kNoCredential = "[登录窗口] 没有 QXVell 同步过来的凭证，不上线";

}  // namespace

struct LoginAgent::State {
    DataFolder::Claim claim;
};

LoginAgent::LoginAgent(Seams seams, uid_t user, LoginFiles::Credential credential, std::unique_ptr<State> state)
    : seams_(std::move(seams)), user_(user), credential_(std::move(credential)), state_(std::move(state)) {}

LoginAgent::~LoginAgent() { shutdown(); }

std::unique_ptr<LoginAgent> LoginAgent::prepare(Seams seams, int* status) {
    if (status) *status = 0;
    const LoginPaths& paths = seams.paths;
    auto state = std::make_unique<State>();
    auto folder = DataFolder::claim(paths.dataFolder());
    if (!folder.claim.held()) {
        // Not a success that ends the unit quietly: the status says it failed, the log says why.
        Log::write("[登录窗口] 用不了自己的数据目录 " + paths.dataFolder().string() + "，登录窗口服务退出（状态 " +
                   std::to_string(folder.exitCode) + "）");
        if (status) *status = folder.exitCode;
        return nullptr;
    }
    state->claim = std::move(folder.claim);

    auto noCredential = [&seams]() -> std::unique_ptr<LoginAgent> {
        seams.errorLine(kNoCredential);
        seams.sleepMs(kNoCredentialPauseMs);
        return nullptr;
    };
    // Whose files to take is root's own record; the files themselves are that user's, and only
    // taken when they are nobody else's.
    const auto record = LoginFiles::readChecked(paths.uidRecord(), seams.self, LoginFiles::kHeartbeatForbidden, 64);
    const auto user = record.check == LoginFiles::Check::Ok ? LoginFiles::parseUid(record.content) : std::nullopt;
    if (!user) {
        if (record.check != LoginFiles::Check::Missing)
            Log::write("[登录窗口] 用户记录 " + paths.uidRecord().string() + " 不能用（" +
                       (record.check == LoginFiles::Check::Ok ? std::string("内容不对") : LoginFiles::reason(record.check)) + "）");
        return noCredential();
    }
    const auto read = LoginFiles::readChecked(paths.credential(*user), *user, LoginFiles::kCredentialForbidden,
                                              LoginFiles::kCredentialMaxBytes);
    if (read.check != LoginFiles::Check::Ok && read.check != LoginFiles::Check::Missing)
        Log::write("[登录窗口] 凭证文件 " + paths.credential(*user).string() + " 不可信（" + LoginFiles::reason(read.check) +
                   "），不用它");
    const auto credential =
        read.check == LoginFiles::Check::Ok ? LoginFiles::parseCredential(read.content) : std::nullopt;
    if (!credential) return noCredential();

    {
        Settings settings(paths.dataFolder(), seams.machineId);
        settings.set("installId", credential->installId);
        settings.set("allowControl", credential->allowControl);
        settings.set("deviceName", credential->deviceName);
        for (const char* off : {"clipboard", "allowTerminal", "allowLan", "privacyAuto"}) settings.set(off, false);
        settings.saveAuth(credential->token);
    }
    auto platform =
        std::make_shared<HeadlessHostPlatform>(paths.dataFolder(), credential->deviceName, paths.receiveFolder());
    auto agent = std::unique_ptr<LoginAgent>(new LoginAgent(std::move(seams), *user, *credential, std::move(state)));
    agent->platform_ = std::move(platform);
    return agent;
}

bool LoginAgent::isMainAppAlive() {
    const auto read = LoginFiles::readChecked(seams_.paths.heartbeat(user_), user_, LoginFiles::kHeartbeatForbidden,
                                              LoginFiles::kHeartbeatMaxBytes);
    const auto check = read.check == LoginFiles::Check::Missing ? LoginFiles::Check::Ok : read.check;
    if (check != heartbeatCheck_ && check != LoginFiles::Check::Ok)
        Log::write("[登录窗口] 心跳文件 " + seams_.paths.heartbeat(user_).string() + " 不可信（" +
                   LoginFiles::reason(check) + "），当作 QXVell 没在跑");
    heartbeatCheck_ = check;
    if (read.check != LoginFiles::Check::Ok) return false;
    const auto value = LoginFiles::parseHeartbeat(read.content);
    return value && LoginFiles::heartbeatFresh(*value, seams_.nowSeconds());
}

void LoginAgent::tick() {
    if (!seams_.isAtLoginWindow() || isMainAppAlive()) {
        if (!host_) return;
        shutdown();
        Log::write("[登录窗口] 下线（有人登录了 / DAde 在跑）");
        if (!seams_.isAtLoginWindow()) seams_.exit();
        return;
    }
    if (host_) return;
    HostConfig config(credential_.version, "", false, std::string(Launch::kAppName) + "（登录窗口）",
                      seams_.paths.pageFolder(), "", "", "1.10.0");
    config.loginWindow = true;
    config.webUI = true;
    config.clipAuto = true;
    host_ = VellHost::create(config, platform_, seams_.agentPlatform());
    host_->start();
    Log::write("[登录窗口] 上线（没人登录，这台机器停在登录窗口）");
}

void LoginAgent::shutdown() {
    if (!host_) return;
    host_->stop();
    host_.reset();
}

int loginAgentMain() {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    LoginAgent::Seams seams;
    seams.self = ::geteuid();
    seams.paths = LoginService::machinePaths();
    seams.isAtLoginWindow = [] { return LoginSeat::isAtLoginWindow(); };
    seams.nowSeconds = [] { return Clock::unixSeconds(); };
    seams.sleepMs = [](int64_t ms) { sleepMs(ms); };
    const LoginPaths paths = seams.paths;
    seams.agentPlatform = [paths] { return LoginSeat::greeterAgentPlatform(paths); };
    seams.exit = [loop] { g_main_loop_quit(loop); };
    seams.errorLine = [](const std::string& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    };
    seams.machineId = HeadlessHostPlatform::linuxMachineId();

    int status = 0;
    auto agent = LoginAgent::prepare(std::move(seams), &status);
    if (!agent) {
        g_main_loop_unref(loop);
        return status;
    }
    const guint timer = g_timeout_add(
        LoginAgent::kTickMs,
        [](gpointer data) -> gboolean {
            static_cast<LoginAgent*>(data)->tick();
            return G_SOURCE_CONTINUE;
        },
        agent.get());
    // Stopping the unit ends the process the orderly way: the host stops before it goes. The
    // handlers only wake the main loop, whichever thread the signal lands on.
    std::vector<guint> signals;
    for (int signal : {SIGTERM, SIGINT}) {
        signals.push_back(g_unix_signal_add(
            signal,
            [](gpointer data) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(data));
                return G_SOURCE_CONTINUE;
            },
            loop));
    }
    g_main_loop_run(loop);
    g_source_remove(timer);
    for (guint id : signals) g_source_remove(id);
    agent->shutdown();
    agent.reset();
    g_main_loop_unref(loop);
    return 0;
}

}  // namespace qxvell
