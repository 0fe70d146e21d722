#pragma once
// The remote tools of this installation, on both ends of a session link. As viewer: one tool
// connection (a file session) per device, the requests waiting on them, the open remote
// terminals, the running pulls and clipboard batches. As host: one `AgentTools` per controlling
// session, the quick-launch list and the clipboard batch this machine offers. The "tools-sweep"
// worker tidies both sides once a second.
//
// Locks: `lock` guards the viewer's collections, `nextRid`, `recentEvents` and `agentStates`;
// `appsLock`, `clipLock` and `clipDirLock` guard their own fields. No path holds two of them at
// once, and the per-record locks (AgentTools, FileRecv, FileJob) are taken only after `lock` is
// released. Only a terminal's output and replay notices are emitted while holding `lock`, which
// keeps held and live output in one order; the platform's emit takes no lock of the tools.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Locked.h"
#include "QXVellCore/tools/ToolRecords.h"

namespace qxvell {

class VellHost;
class AgentSession;
class ViewSession;
class Link;
struct PullFile;
struct PullSelection;

class Tools {
public:
    using Completion = std::function<void(JSON::Value)>;

    static constexpr int64_t kIdleDefaultMs = 60000;
    static constexpr int64_t kIdleMinMs = 500;
    static constexpr int64_t kIdleMaxMs = 600000;
    static constexpr size_t kRecentEvents = 200;
    static constexpr size_t kListMax = 5000;
    static constexpr int64_t kFsTimeoutMs = 30000;

    explicit Tools(VellHost& host);
    ~Tools();
    Tools(const Tools&) = delete;
    Tools& operator=(const Tools&) = delete;

    // The idle limit a developer asks for: a decimal integer ([+-]digits within 64 bits) clamped
    // to 500..600000; none for anything else.
    static std::optional<int64_t> parseIdleMs(const std::string& text);

    void start();
    // Ends the sweep and every host-side terminal; the viewer's connections, waits and pulls stay.
    void stop();

    // A UI event of the tools: to the page, and kept among the last 200.
    void emit(const std::string& name, const JSON::Value& payload);

    // ---- Host side ----

    // The session's record, made on first use.
    std::shared_ptr<AgentTools> agentState(AgentSession& session);
    // A controlling session ended: its tunnels, unfinished file, served pull and terminals end.
    void agentSessionEnded(AgentSession& session);
    // What a controlling session uses of the tools now: its open terminals, and whether files
    // move (an upload heard from within `kFileQuietMs`, or a pull or clipboard batch served).
    struct AgentUse {
        int64_t terminals = 0;
        bool transfer = false;
    };
    static constexpr int64_t kFileQuietMs = 2000;
    AgentUse agentUse(AgentSession& session);
    // A tool, file, terminal or tunnel message from a viewer of this host.
    void handleAgentMessage(AgentSession& session, uint8_t kind, const Bytes& body);
    // Answers a controller's read of the local clipboard when it holds files: the reply (kind 68)
    // and the file offer (kind 67). Until file offers arrive, the reply says "nothing to paste".
    void agentOfferClipFiles(AgentSession& session, const std::vector<std::string>& files, const JSON::Value& reply,
                             int64_t revision);

    // ---- Clipboard files ----

    static constexpr uint64_t kClipBytesMax = 524288000;
    static constexpr int64_t kClipEventEveryMs = 300;

    // Offers copied files: to controllers that take them without deferral (when no peer is
    // given) and, with `viewSessions`, to the controlled hosts (only `peer` when given, after the
    // answer `data` to its read); each host then gets the files pushed.
    void viewOfferClipFiles(const std::vector<std::string>& paths, bool viewSessions,
                            const std::optional<std::string>& peer, const std::optional<JSON::Value>& data);
    // The batch folder of an offer id below the staging folder, made 0700 when missing (older
    // batches swept); empty when it cannot be made or is not a folder of this user.
    std::string clipBatchDir(const std::string& id);
    // Puts a received batch on the clipboard, or hands it to the paste (`revision`, `owner`) it
    // answers; the reason when it could not (empty on success).
    std::string applyClipBatch(const std::string& id, const JSON::Value& done, const JSON::Value& offer,
                               const std::string& peer, std::optional<int64_t> revision, const void* owner);
    // A "clip-files" event of a viewer's job: unforced ones at most every 300 ms.
    void clipPublish(ClipJob& job, const std::string& state, const std::string& error, bool forced);
    // Ends the job exactly once: "done" without an error, else "failed".
    void clipFinish(ClipJob& job, const std::string& error);
    // The transfers, each on a file session of its own.
    void clipPush(const std::stop_token& stop, const std::string& peer, const std::shared_ptr<ClipOffer>& offer,
                  int64_t gen);
    void clipPull(const std::stop_token& stop, const std::string& peer, const std::string& id, const JSON::Value& offer,
                  int64_t gen, std::optional<int64_t> revision, const std::shared_ptr<ViewSession>& owner);
    void clipServe(const std::stop_token& stop, const std::shared_ptr<AgentSession>& session,
                   const std::shared_ptr<AgentTools>& record, const std::shared_ptr<ClipOffer>& offer, int64_t gen);

    // Removes old batch folders from the staging folder, keeping the newest three (two besides
    // `keepId` when one is given). The caller holds clipDirLock. Never follows a link.
    void sweepClipBatches(const std::string& keepId);
    // Creates the staging folder, each missing level 0700; true when every level exists as a
    // folder of this user and none is a link.
    bool makeClipRoot();

    // The handlers of the host's file and clipboard messages; they do nothing until their tools
    // arrive.
    void agentFileOpen(AgentSession& session, AgentTools& record, const Bytes& body);
    void agentClipFiles(AgentSession& session, AgentTools& record, const JSON::Value& request);

    // ---- Quick launch, host side ----

    static constexpr size_t kAppsMax = 300;
    // The installed applications as (id, name, path), named once each, sorted by lower-case
    // name, at most 300; kept as `appsList`.
    std::vector<AppEntry> appList();
    // The reply to a viewer's applications request ("list" or "launch"); null for none.
    JSON::Value appsReply(const JSON::Value& request);

    // ---- File browsing, host side ----

    void handleFsRequest(AgentSession& session, AgentTools& record, const JSON::Value& request);
    void answerFsRequest(const std::string& op, int64_t rid, const JSON::Value& request, AgentSession& session);
    JSON::Value drivesReply(int64_t rid);
    static JSON::Value listFolder(int64_t rid, const std::string& path);
    static std::optional<JSON::Value> folderEntry(const std::string& folder, const std::string& name);
    // The text and code of an errno from reading a folder.
    static std::pair<std::string, int64_t> folderError(int error);
    // Free and total bytes of the file system holding path; both 0 when unknown.
    static std::pair<int64_t, int64_t> diskSpace(const std::string& path);
    static std::string cleanPath(const std::string& text);
    static std::optional<std::string> existingFolder(const std::string& text);
    static bool entryBefore(const JSON::Value& a, const JSON::Value& b);

    // ---- File pull, host side ----

    // A viewer's "pull": one served at a time per session, only while control is allowed.
    void admitPull(AgentSession& session, AgentTools& record, const JSON::Value& request);
    // A viewer's "cancel" of the pull this session serves; no answer.
    void cancelServedPull(AgentTools& record, const JSON::Value& request);
    // `stop` fires when the host stops: the acknowledgements of files in flight are no longer
    // waited for.
    void runPull(const std::string& viewerName, AgentSession& session, AgentTools& record,
                 const JSON::Value& request, FileJob& job, const std::stop_token& stop);
    void servePull(AgentSession& session, AgentTools& record, const JSON::Value& request, FileJob& job,
                   const std::stop_token& stop);
    // Fails with "已取消" once `stopped` (optional, asked as the folders are walked) answers true.
    static PullSelection collectPull(const std::vector<std::string>& paths, const std::function<bool()>& stopped = {});
    // Adds the regular files below `root` (breadth first, sorted, links and ".DS_Store" left
    // out); the bytes added. Ends early, with what it has, once `stopped` (optional) answers true.
    static uint64_t walkFolder(const std::string& root, const std::string& rootName, std::vector<PullFile>& selection,
                               size_t fileLimit, int levelLimit, const std::function<bool()>& stopped = {});
    // Test seam: runs at each check of a served pull's walk for its cancel.
    Locked<std::function<void()>> testWalkCheck;

    // ---- File pull, viewer side ----

    // Sends the pull on its own live file session and starts its waiting thread; the rid.
    int64_t startPull(const std::shared_ptr<ViewSession>& session, const std::string& deviceId,
                      const std::vector<std::string>& paths);
    // The pull's display name: the last piece of the first path, with the count of several.
    static std::string pullName(const std::vector<std::string>& paths);
    void pullProgress(ToolPull& pull, bool forced);
    void awaitPull(const std::stop_token& stop, const std::shared_ptr<ViewSession>& session,
                   const std::shared_ptr<ToolPull>& pull);
    void cancelPull(int64_t rid);
    // The tool state a pull put on a file session of this viewer.
    static std::shared_ptr<ViewTools> viewState(ViewSession& session);

    // ---- Viewer side: tool connections and requests ----

    // A live session for tool work, and the error text (empty on success).
    // Gives up (none, "连接断了") once `stop` fires while another thread is opening.
    std::pair<std::shared_ptr<ViewSession>, std::string> connect(const std::string& deviceId,
                                                                 const std::stop_token& stop = {});
    // The device's connection record, made when missing. The caller holds `lock`.
    std::shared_ptr<ToolConn> connFor(const std::string& deviceId);
    // A new file session of its own, with one retry after a transient failure.
    std::shared_ptr<ViewSession> openFileSession(const std::string& deviceId);
    std::shared_ptr<ToolWait> addWait(const std::shared_ptr<ViewSession>& session, uint8_t kind, int64_t rid);
    void removeWait(const std::shared_ptr<ToolWait>& wait);
    // The reply, or none after the timeout, once the session's link died, or once `stop` fired.
    std::optional<JSON::Value> awaitReply(const std::shared_ptr<ToolWait>& wait, int64_t timeoutMs,
                                          const std::stop_token& stop = {});
    void deliverReply(ViewSession& session, uint8_t kind, int64_t rid, const JSON::Value& reply);
    // The generic exchange: the device's reply unchanged, or {"success": false, "message"}.
    JSON::Value request(const std::string& deviceId, int kind, const std::string& capability, JSON::Value object,
                        int64_t timeoutMs, const std::stop_token& stop = {});
    // The body of a "tools-fs-call" or "tools-apps-call" worker: the request, then the completion
    // with its reply; nothing once the host is stopping.
    void runRequest(const std::stop_token& stop, const std::string& deviceId, const JSON::Value& object, int kind,
                    const std::string& capability, int64_t timeoutMs, const Completion& completion);
    // A terminal, a waiting request or a tunnel channel rides on the session. The caller holds `lock`.
    bool inUse(ViewSession& session);
    // A tool, file, terminal or tunnel message from a host this viewer is connected to.
    void handleViewMessage(ViewSession& session, uint8_t kind, const Bytes& body);
    void pullDone(ViewSession& session, const JSON::Value& reply);
    // The handlers of the viewer's pulled files, clipboard offers and terminal output; they do
    // nothing until their tools arrive.
    void receivePulledFile(ViewSession& session, uint8_t kind, const Bytes& body);
    // Counts and announces the pulled files whose batch reached the disk.
    void reportPulled(ViewTools& state);
    // A file of the clipboard batch the session pulls, into that batch's folder.
    void receiveClipFile(ViewTools& state, Link& link, uint8_t kind, const Bytes& body);
    void viewClipFiles(ViewSession& session, const JSON::Value& offer);
    void termOutput(ViewSession& session, uint32_t termId, const std::string& base64);
    void termEnded(ViewSession& session, uint32_t termId, const JSON::Value& report);

    // ---- Viewer side: remote power and update ----

    static constexpr int64_t kPowerWaitMs = 12000;
    // Checks the request and asks the device on the thread "remote-power"; replies through the
    // completion with a reply record {status, contentType, body} (at once for a refusal).
    void handlePowerRoute(const std::string& deviceId, const std::string& op, const std::string& action,
                          const Completion& completion);
    // The body of "remote-power": the device's answer with "success" true, or {"success": false,
    // "why"}.
    JSON::Value powerRequest(const std::string& deviceId, const std::string& op, const std::string& action,
                             const std::stop_token& stop = {});

    // ---- Viewer-side routes, until their tools arrive ----

    JSON::Value handlePullRoute(const std::string& deviceId, const std::vector<std::string>& paths);
    JSON::Value handleUploadRoute(const std::string& deviceId, const std::string& destination,
                                  const std::vector<std::string>& paths);

    // ---- Viewer side: remote terminals ----

    // Opens a terminal on the device for the page of `window` and answers through the
    // completion once the device replied or the attempt failed (at most 15 s of waiting).
    void openTerm(const std::string& deviceId, const Completion& completion, const std::string& shell,
                  const std::string& window, int64_t columns, int64_t rows);
    // The page's keystrokes (base64) and window size for the terminal with this handle.
    JSON::Value handleTermInputRoute(const std::string& tid, const std::string& data);
    JSON::Value handleTermResizeRoute(const std::string& tid, int64_t columns, int64_t rows);
    // Forgets the terminal and tells the device to end it (with `detach`, to keep it running
    // without this page). Always a success, also for a handle nobody knows.
    JSON::Value closeTerm(const std::string& tid, bool detach = false);
    // The terminals of a window that closed end.
    void closeWindowTerms(const std::string& window);
    std::shared_ptr<ToolTerm> termByTid(const std::string& tid);
    // {"live", "error", "opening"} of the device's tool connection.
    JSON::Value connStatus(const std::string& deviceId);
    // Forgets the device's tool connection; its terminals end for their pages.
    void dropConn(const std::string& deviceId);

    // ---- State ----

    std::mutex lock;
    bool running = false;                                 // under lock
    std::vector<std::shared_ptr<ToolConn>> conns;         // under lock
    std::vector<std::shared_ptr<ToolWait>> waits;         // under lock
    std::vector<std::shared_ptr<ToolTerm>> terms;         // under lock
    int64_t nextRid = 0;                                  // under lock
    int64_t idle = kIdleDefaultMs;                        // fixed after construction
    std::vector<std::pair<std::string, JSON::Value>> recentEvents;  // under lock
    std::vector<std::shared_ptr<AgentTools>> agentStates;           // under lock

    std::mutex appsLock;
    std::vector<AppEntry> appsList;               // under appsLock
    std::map<std::string, std::string> appIcons;  // under appsLock

    std::string fakeRoot;  // fixed after construction

    std::mutex clipLock;
    int64_t gen = 0;                                         // under clipLock
    std::shared_ptr<ClipOffer> current;                      // under clipLock
    std::map<std::string, std::string> offersIn;             // under clipLock
    std::map<std::string, ViewerClipOffer> offersFromViewers;  // under clipLock

    std::string clipRoot;  // fixed after construction
    std::map<int64_t, std::shared_ptr<ViewSession>> pulls;  // under lock
    std::function<void(const std::string& deviceId, const std::string& path)> onPulled;
    std::mutex clipDirLock;

private:
    friend struct AgentTerm;

    // Marks every tool connection riding on the session as just used.
    void touchConns(ViewSession& session);

    void sweep(const std::stop_token& stop);
    // One pass of the sweep; false once the service is no longer running.
    bool sweepPass();
    // The user folders (Desktop, Downloads, Documents) below `base`, or the XDG ones for the home.
    std::vector<std::pair<std::string, std::string>> placeCandidates(const std::string& base, bool fake);

    VellHost& host_;
};

}  // namespace qxvell
