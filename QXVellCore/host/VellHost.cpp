#include "QXVellCore/host/VellHost.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <system_error>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/VellMask.h"
#include "QXVellCore/connect/Access.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/connect/Wake.h"
#include "QXVellCore/diag/Diag.h"
#include "QXVellCore/diag/Feedback.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Http.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/SerialQueue.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/AppLock.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/LocalServer.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/host/UiPack.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/tools/ClipSync.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/tools/Transfers.h"
#include "QXVellCore/tunnels/PortMap.h"
#include "QXVellCore/tunnels/Tunnels.h"
#include "QXVellCore/viewer/Pads.h"
#include "QXVellCore/viewer/ScreenWindows.h"
#include "QXVellCore/viewer/TerminalWindows.h"
#include "QXVellCore/viewer/Viewer.h"
#include "QXVellCore/viewer/WsBridge.h"

namespace qxvell {

namespace {

constexpr int64_t kUiPortWaitMs = 3000;
constexpr int64_t kPackTurnMs = 500;
constexpr int64_t kPackFirstCheck = 30000;
constexpr int64_t kPackEvery = 1800000;
constexpr int64_t kPackCounterStart = 28500;
constexpr int64_t kPackSwitchQuietMs = 8000;

std::string trimmed(const std::string& text) {
    const char* space = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

std::shared_ptr<VellHost> VellHost::create(HostConfig config, std::shared_ptr<HostPlatform> platform,
                                           std::shared_ptr<AgentPlatform> agentPlatform,
                                           std::shared_ptr<CallRecorder> recorder) {
    std::shared_ptr<VellHost> host(
        new VellHost(std::move(config), std::move(platform), std::move(agentPlatform), std::move(recorder)));
    host->build();
    return host;
}

VellHost::VellHost(HostConfig config, std::shared_ptr<HostPlatform> platform, std::shared_ptr<AgentPlatform> agentPlatform,
                   std::shared_ptr<CallRecorder> recorder)
    : config_(std::move(config)),
      platform_(std::move(platform)),
      agentPlatform_(std::move(agentPlatform)),
      moveFlushQueue_(std::make_unique<SerialQueue>("qxvell.relmove.flush")),
      journal_(std::move(recorder)),
      workers_(std::make_unique<WorkerSet>()) {}

VellHost::~VellHost() {
    // The agent's threads use the host and components built after it: they end first.
    if (agent_ && agent_->isRunning()) agent_->stop();
    endWorkers(true);
}

void VellHost::endWorkers(bool final) {
    if (account_) account_->running = false;
    if (access_) access_->running = false;
    if (final) {
        workers_->close();
        // The router's queue may be inside a route that uses the host; its blocking calls saw
        // the stop token fire.
        if (router_) router_->close();
    } else {
        workers_->stop();
    }
}

void VellHost::build() {
    std::signal(SIGPIPE, SIG_IGN);

    const auto dataDirectory = platform_->dataDirectory();
    // The log tells what the program did and with whom: owner-only, like the data folder.
    FileIO::makeDirectories(dataDirectory / "logs", FileIO::kPrivateFolder);
    std::error_code ec;
    std::filesystem::permissions(dataDirectory / "logs", std::filesystem::perms(FileIO::kPrivateFolder),
                                 std::filesystem::perm_options::replace, ec);
    Log::setPath((dataDirectory / "logs" / "QXVell.log").string());
    Log::write("[启动] " + config_.appName + " " + config_.version + "（" + platform_->osVersionText() + "）");

    settings_ = std::make_shared<Settings>(dataDirectory, platform_->machineId());
    journal_.add("Settings.init");
    server_ = LocalServer::create(config_.uiDirectory);
    journal_.add("LocalServer.init");
    uiPack_ = std::make_shared<UiPack>(dataDirectory, config_.uiManifest, config_.uiOrigin, config_.apiLevel, config_.dev);
    journal_.add("UiPack.init");
    server_->setPackRoot(uiPack_->root());

    account_ = std::make_shared<Account>(*this);
    rendezvous_ = std::make_shared<Rendezvous>(*this);
    viewer_ = std::make_shared<Viewer>(*this);
    agent_ = std::make_shared<Agent>(*this);
    ws_ = std::make_shared<WsBridge>(*this);
    transfers_ = std::make_shared<Transfers>(*this);
    clip_ = std::make_shared<ClipSync>(*this);
    access_ = std::make_shared<Access>(*this);
    lan_ = std::make_shared<LanDirect>(*this);
    tools_ = std::make_shared<Tools>(*this);
    tunnels_ = std::make_shared<Tunnels>(*this);
    portmap_ = std::make_shared<PortMap>(*this);
    feedback_ = std::make_shared<Feedback>(*this);
    wake_ = std::make_shared<Wake>(*this);
    pads_ = std::make_shared<Pads>(*this);
    mask_ = std::make_shared<VellMask>(*this);
    screenWins_ = std::make_shared<ScreenWindows>(*this);
    diag_ = std::make_shared<Diag>(*this);
    router_ = std::make_shared<Router>(*this);
    appLock_ = std::make_shared<AppLock>(*this);
    termWins_ = std::make_shared<TerminalWindows>(*this);
}

void VellHost::start() {
    if (started_.exchange(true)) return;
    startedAt_ = Clock::ms();

    if (config_.webUI) {
        // A hand-edited port outside 1..65535 counts as none remembered: a port is chosen and saved.
        int64_t remembered = settings_->int_("uiPort", 0);
        if (remembered < 1 || remembered > 65535) remembered = 0;
        const int wanted = int(remembered);
        uiPort_ = server_->start(wanted, kUiPortWaitMs, [wanted] {
            Log::write("[启动] 记着的界面端口 " + std::to_string(wanted) + " 被占着，等它最多 " +
                       std::to_string(kUiPortWaitMs / 1000) + " 秒");
        });
        const int port = uiPort_.load();
        if (port > 0 && remembered == 0) settings_->set("uiPort", port);
        std::string line = "[启动] 界面端口 " + std::to_string(port);
        if (remembered >= 1 && remembered != port) {
            const std::string was = std::to_string(remembered);
            line += "（记着的 " + was + " 被占着，这次临时用它，下次还用 " + was + "）";
        }
        Log::write(line);
        ws_->origin.set("http://127.0.0.1:" + std::to_string(port));
        std::weak_ptr<WsBridge> bridge = ws_;
        server_->setOnWebSocket(
            [bridge](const std::string& target, const std::string& origin, std::shared_ptr<WebSocketConn> conn) {
                if (auto ws = bridge.lock()) ws->accept(target, origin, conn);
            });
    }

    agent_->start();
    tools_->start();
    lan_->start();
    if (config_.clipAuto) clip_->start();

    if (!access_->running.load() && agentPlatform_->supportsControl()) {
        access_->running = true;
        if (!workers_->start("access", [access = access_.get()](std::stop_token stop) { access->runUpkeep(stop); })) {
            access_->running = false;
            Log::write("[启动] 开不了 access 线程");
        }
    }
    if (!account_->running.load()) {
        account_->running = true;
        if (!workers_->start("account", [account = account_.get()](std::stop_token stop) { account->helloLoop(stop); })) {
            account_->running = false;
            Log::write("[启动] 开不了 account 线程");
        }
    }

    rendezvous_->start();
    pads_->start();
    portmap_->start();
    if (platform_->supportsDiagnostics()) diag_->start();

    if (config_.webUI && uiPack_->enabled()) {
        if (!workers_->start("uipack", [this](std::stop_token stop) { uiPackLoop(stop); })) {
            Log::write("[启动] 开不了 uipack 线程");
        }
    } else if (config_.webUI && uiPack_->manifestURL().starts_with("http")) {
        Log::write("[界面] 界面清单的地址不是 https，不用线上界面");
    }

    const std::string packVersion = uiPack_->version();
    if (usesOnlineUI()) {
        Log::write("[界面] 用缓存的线上界面 " + packVersion);
    } else if (!packVersion.empty()) {
        Log::write("[界面] App 里带的界面 " + bundledUIVersion() + " 比缓存的线上界面 " + packVersion + " 新，用 App 里的");
    }

#ifdef QXVELL_DEV
    if (config_.dev) {
        const char* dry = std::getenv("QXVELL_INPUT_DRY");
        if (dry && std::string(dry) == "1") Log::write("[启动] 干跑：不真的注入键鼠");
    }
#endif
}

void VellHost::stop() {
    started_ = false;
    diag_->generation.withLock([](int64_t& value) { ++value; });
    pads_->running.set(false);
    stopControllingPeers();

    {
        std::lock_guard<std::recursive_mutex> guard(viewer_->lock);
        for (auto& session : viewer_->sessions) {
            if (!session || !session->wanted) continue;
            session->wanted = false;
            session->controlled = false;
            clip_->dropDeferredForSession(*session);
            if (session->link) session->link->close();
        }
    }
    viewer_->publishSessions();

    agent_->stop();
    lan_->stop();
    portmap_->stop();
    tunnels_->stop();
    tools_->stop();
    rendezvous_->stop();
    account_->running = false;
    clip_->running = false;
    clip_->dropDeferred();
    access_->running = false;
    ws_->closeAll();
    server_->stop();
    endWorkers(false);
    Log::write("[退出] 正常退出");
}

void VellHost::requestQuit() { setQuitPending(true); }

void VellHost::cancelQuit() { setQuitPending(false); }

void VellHost::setQuitPending(bool pending) {
    quitPending_.set(pending);
    emit("quit-request", JSON::Value::object({{"open", pending}}));
}

void VellHost::emit(const std::string& name, const JSON::Value& payload) { platform_->emit(name, payload); }

std::string VellHost::uiBase() const { return "http://127.0.0.1:" + std::to_string(uiPort_.load()); }

std::string VellHost::uiURL(const std::string& page, const std::string& query) const {
    if (usesOnlineUI()) {
        const std::string version = uiPack_->version();
        std::string encoded = Http::percentEncode(version);
        if (encoded.empty()) encoded = version;
        return uiBase() + "/ui/" + version + "/" + page + "?" + query + "&ui=" + encoded;
    }
    return uiBase() + "/" + page + "?" + query;
}

std::string VellHost::bundledUIVersion() const {
    std::call_once(bundledOnce_, [this] {
        const auto bytes = FileIO::read(config_.uiDirectory / "ui-version.txt");
        const std::string text = bytes ? trimmed(std::string(bytes->begin(), bytes->end())) : "";
        bundledUIVersion_ = UiPack::isSafeName(text, UiPack::kVersionMax) ? text : "";
    });
    return bundledUIVersion_;
}

bool VellHost::usesOnlineUI() const {
    const std::string version = uiPack_->version();
    // Numeric order: as text, 1.9.0 would count as newer than 1.10.0.
    return !version.empty() && UiPack::compareVersions(version, bundledUIVersion()) >= 0;
}

VellHost::SettingsChanged VellHost::onSettingsChanged() const {
    std::lock_guard<std::mutex> guard(hooksLock_);
    return onSettingsChanged_;
}

void VellHost::setOnSettingsChanged(SettingsChanged hook) {
    std::lock_guard<std::mutex> guard(hooksLock_);
    onSettingsChanged_ = std::move(hook);
}

VellHost::LockService VellHost::lockService() const {
    std::lock_guard<std::mutex> guard(hooksLock_);
    return lockService_;
}

void VellHost::setLockService(LockService hook) {
    std::lock_guard<std::mutex> guard(hooksLock_);
    lockService_ = std::move(hook);
}

void VellHost::uiPackLoop(const std::stop_token& stop) {
    int64_t counter = kPackCounterStart;
    bool firstCheckDone = false;
    bool switchPending = false;
    UiPack& pack = *uiPack_;
    while (started_.load() && !stop.stop_requested()) {
        bool due = false;
        if (counter >= kPackEvery) {
            counter = 0;
            due = true;
        } else if (counter == kPackFirstCheck && !firstCheckDone) {
            due = true;
        }
        if (due) {
            firstCheckDone = true;
            const std::string version = pack.update(stop);
            if (stop.stop_requested()) return;
            if (!version.empty() && version != pack.version() && pack.activate(version)) {
                Log::write("[界面] 线上界面 " + version + " 已下载");
                switchPending = true;
            } else if (const std::string error = pack.error(); !error.empty()) {
                Log::write("[界面] " + error);
            }
        }

        if (switchPending) {
            bool signedIn = false;
            {
                std::lock_guard<std::mutex> guard(account_->lock);
                signedIn = !account_->token.empty();
            }
            const bool inUse = platform_->isMainWindowVisible() && Clock::ms() - startedAt_.load() >= kPackSwitchQuietMs &&
                               signedIn;
            if (!inUse) {
                const std::string version = pack.version();
                const std::string bundled = bundledUIVersion();
                if (!version.empty() && (version == bundled || UiPack::compareVersions(version, bundled) >= 0)) {
                    Log::write("[界面] 换到线上界面 " + version);
                    platform_->loadMainWindow(uiURL("index.html", "qxWindow=main"));
                }
                switchPending = false;
            }
        }
        if (!started_.load() || !WorkerSet::pause(stop, kPackTurnMs)) return;
        counter += kPackTurnMs;
    }
}

}  // namespace qxvell
