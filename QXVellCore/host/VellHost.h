#pragma once
// The host service: the single owner of every core component. It builds them in a fixed order,
// starts them once in a fixed order and stops them in a fixed order; every component keeps a
// reference back to it for the configuration, the settings and the two platform interfaces.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Locked.h"
#include "QXVellCore/host/Control.h"
#include "QXVellCore/host/HostConfig.h"
#include "QXVellCore/host/VellHostJournal.h"

namespace qxvell {

class HostPlatform;
class AgentPlatform;
class Settings;
class LocalServer;
class UiPack;
class Account;
class Rendezvous;
class Viewer;
class Agent;
class WsBridge;
class Transfers;
class ClipSync;
class Access;
class LanDirect;
class Tools;
class Tunnels;
class PortMap;
class Feedback;
class Wake;
class Pads;
class VellMask;
class ScreenWindows;
class Diag;
class Router;
class AppLock;
class TerminalWindows;
class SerialQueue;
class WorkerSet;

class VellHost : public std::enable_shared_from_this<VellHost> {
public:
    using SettingsChanged = std::function<void(const JSON::Value& before, const JSON::Value& after)>;
    using LockService = std::function<std::string()>;

    // Ignores SIGPIPE, opens "logs/QXVell.log" in the data folder and builds every component. A
    // recorder (tests only) hears the calls made of the stand-in services.
    static std::shared_ptr<VellHost> create(HostConfig config, std::shared_ptr<HostPlatform> platform,
                                            std::shared_ptr<AgentPlatform> agentPlatform,
                                            std::shared_ptr<CallRecorder> recorder = nullptr);
    // Ends and joins every worker thread before any component goes.
    ~VellHost();
    VellHost(const VellHost&) = delete;
    VellHost& operator=(const VellHost&) = delete;

    // Starts the host once; a second call does nothing.
    void start();
    // Stops every component in order, ends and joins the worker threads, and logs the normal-exit line.
    void stop();

    // Quitting asks the page first: the pending flag goes to the page as "quit-request".
    void requestQuit();
    void cancelQuit();
    void setQuitPending(bool pending);
    bool quitPending() const { return quitPending_.get(); }

    void emit(const std::string& name, const JSON::Value& payload);

    std::string uiBase() const;
    std::string uiURL(const std::string& page, const std::string& query) const;
    // The version in "ui-version.txt" of the built-in UI folder, read once; "" when unusable.
    std::string bundledUIVersion() const;
    // The pages come from the cached UI pack: its version is at least the built-in one.
    bool usesOnlineUI() const;

    // Control of remote peers by the local keyboard and pointer.
    JSON::Value setControlPeers(const std::vector<std::string>& peers, bool relative,
                                std::optional<std::pair<int64_t, int64_t>> warp, std::optional<int64_t> speed);
    JSON::Value controlStatus() const;
    // Some device is controlled from here (the peer list under the control lock is not empty).
    bool controlsPeers() const;
    // An empty peer list, relative mode off, no warp and no speed: this host controls no device.
    void stopControllingPeers();
    // Ends relative capture and sends release-everything; the peer list stays. Reasons: 1 release
    // chord, 2 the application lost focus or a peer took control of this machine, 3 app lock.
    void releaseControl(int reason);
    // A peer opened control of this machine: it is not controlled back.
    void yieldControl(const std::string& peer);
    // Captured pointer motion in whole pixels, from the platform's event thread.
    void moveRelative(int64_t dx, int64_t dy);

    const HostConfig& config() const { return config_; }
    const std::shared_ptr<HostPlatform>& platform() const { return platform_; }
    const std::shared_ptr<AgentPlatform>& agentPlatform() const { return agentPlatform_; }
    const std::shared_ptr<Settings>& settings() const { return settings_; }
    const std::shared_ptr<Account>& account() const { return account_; }
    const std::shared_ptr<Rendezvous>& rendezvous() const { return rendezvous_; }
    const std::shared_ptr<Viewer>& viewer() const { return viewer_; }
    const std::shared_ptr<Agent>& agent() const { return agent_; }
    const std::shared_ptr<WsBridge>& ws() const { return ws_; }
    const std::shared_ptr<Transfers>& transfers() const { return transfers_; }
    const std::shared_ptr<ClipSync>& clip() const { return clip_; }
    const std::shared_ptr<Access>& access() const { return access_; }
    const std::shared_ptr<LanDirect>& lan() const { return lan_; }
    const std::shared_ptr<Tools>& tools() const { return tools_; }
    const std::shared_ptr<Tunnels>& tunnels() const { return tunnels_; }
    const std::shared_ptr<PortMap>& portmap() const { return portmap_; }
    const std::shared_ptr<Feedback>& feedback() const { return feedback_; }
    const std::shared_ptr<Wake>& wake() const { return wake_; }
    const std::shared_ptr<Pads>& pads() const { return pads_; }
    const std::shared_ptr<VellMask>& mask() const { return mask_; }
    const std::shared_ptr<ScreenWindows>& screenWins() const { return screenWins_; }
    const std::shared_ptr<Diag>& diag() const { return diag_; }
    const std::shared_ptr<Router>& router() const { return router_; }
    const std::shared_ptr<AppLock>& appLock() const { return appLock_; }
    const std::shared_ptr<TerminalWindows>& termWins() const { return termWins_; }
    const std::shared_ptr<LocalServer>& server() const { return server_; }
    const std::shared_ptr<UiPack>& uiPack() const { return uiPack_; }

    SettingsChanged onSettingsChanged() const;
    void setOnSettingsChanged(SettingsChanged hook);
    LockService lockService() const;
    void setLockService(LockService hook);

    int uiPort() const { return uiPort_.load(); }
    bool started() const { return started_.load(); }
    int64_t startedAt() const { return startedAt_.load(); }

    // Where the stand-in services report the calls made of them; records nothing in the program.
    const VellHostJournal& journal() const { return journal_; }

    // The worker threads of the host and its components: a component starts a thread that uses the
    // host or a component only here, and `stop` and the destructor end and join them. Blocking calls
    // on them (HTTP above all) take the set's stop token.
    WorkerSet& workers() { return *workers_; }

private:
    VellHost(HostConfig config, std::shared_ptr<HostPlatform> platform, std::shared_ptr<AgentPlatform> agentPlatform,
             std::shared_ptr<CallRecorder> recorder);
    void build();
    // Clears the running flags of the looping workers and joins every worker; `final` takes no
    // new ones after.
    void endWorkers(bool final);
    void uiPackLoop(const std::stop_token& stop);
    void flushMotion();
    void sendMotion(int32_t x, int32_t y);

    const HostConfig config_;
    const std::shared_ptr<HostPlatform> platform_;
    const std::shared_ptr<AgentPlatform> agentPlatform_;
    std::shared_ptr<Settings> settings_;
    std::shared_ptr<Account> account_;
    std::shared_ptr<Rendezvous> rendezvous_;
    std::shared_ptr<Viewer> viewer_;
    std::shared_ptr<Agent> agent_;
    std::shared_ptr<WsBridge> ws_;
    std::shared_ptr<Transfers> transfers_;
    std::shared_ptr<ClipSync> clip_;
    std::shared_ptr<Access> access_;
    std::shared_ptr<LanDirect> lan_;
    std::shared_ptr<Tools> tools_;
    std::shared_ptr<Tunnels> tunnels_;
    std::shared_ptr<PortMap> portmap_;
    std::shared_ptr<Feedback> feedback_;
    std::shared_ptr<Wake> wake_;
    std::shared_ptr<Pads> pads_;
    std::shared_ptr<VellMask> mask_;
    std::shared_ptr<ScreenWindows> screenWins_;
    std::shared_ptr<Diag> diag_;
    std::shared_ptr<Router> router_;
    std::shared_ptr<AppLock> appLock_;
    std::shared_ptr<TerminalWindows> termWins_;
    Locked<bool> quitPending_{false};
    std::shared_ptr<LocalServer> server_;
    std::shared_ptr<UiPack> uiPack_;
    mutable std::mutex hooksLock_;
    SettingsChanged onSettingsChanged_;
    LockService lockService_;
    std::atomic<int> uiPort_{0};
    std::atomic<bool> started_{false};
    std::atomic<int64_t> startedAt_{0};

    // Control arbitration and relative pointer moves.
    mutable std::mutex controlLock_;
    std::vector<std::string> controlPeers_;
    bool relative_ = false;
    int64_t moveSpeed_ = 100;
    RelativeMotion motion_;
    std::unique_ptr<SerialQueue> moveFlushQueue_;

    mutable std::once_flag bundledOnce_;
    mutable std::string bundledUIVersion_;

    const VellHostJournal journal_;
    // Declared last: destroyed first, though the destructor has joined its workers already.
    std::unique_ptr<WorkerSet> workers_;
};

}  // namespace qxvell
