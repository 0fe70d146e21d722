#pragma once
// The records of the remote tools: per controlling session on the host, per file session on the
// viewer, per device connection and per pending request. The file transfer, terminal, pull and
// clipboard pieces that fill the smaller records arrive with their own tools; until then those
// records hold what the service itself reads of them.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <vector>
#include <string>
#include <utility>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/tools/FilePull.h"
#include "QXVellCore/tools/FileRecv.h"

namespace qxvell {

class AgentSession;
class AgentTools;
class Link;
class Pty;
class ViewSession;

class Tools;

// One terminal of a controlling session on this host.
struct AgentTerm {
    uint32_t wire = 0;
    std::shared_ptr<Pty> pty;
    std::string closeWhy;  // under the owning AgentTools' lock

    // The open request of a viewer (kind 112): refused with a reason, or a shell with its pump.
    static void open(Tools& tools, AgentSession& session, const std::shared_ptr<AgentTools>& record,
                     const JSON::Value& request);
    // Streams the shell's output to the viewer until the shell, the link or the terminal ends,
    // then reports a shell's own end (or a reason the host gave) and closes the shell.
    static void pump(Tools& tools, const std::shared_ptr<AgentSession>& session,
                     const std::shared_ptr<AgentTools>& record, const std::shared_ptr<AgentTerm>& term,
                     const std::stop_token& stop);
};

// The tool state of one controlling session on this host.
class AgentTools {
public:
    std::mutex lock;
    FileRecv rx;
    FileAcks acks;
    bool serving = false;                                 // under lock
    int64_t pullRid = 0;                                  // under lock
    std::shared_ptr<FileJob> pullJob;                     // under lock
    std::map<uint32_t, std::shared_ptr<AgentTerm>> terms;  // under lock
    bool ended = false;                                   // under lock
    // When a file message of an upload last came: files count as moving for a while after it,
    // so that the short gaps between the files of one upload do not read as idle.
    std::atomic<int64_t> fileAt{kNeverMs};
    static constexpr int64_t kNeverMs = INT64_MIN / 2;

    // Ends every terminal. An empty reason forgets them; another reason leaves them where their
    // pumps find it and report it.
    void closeTerms(const std::string& reason);
};

// A pull this viewer runs on a file session of its own.
struct ToolPull {
    int64_t rid = 0;
    std::string peer;
    std::string dir;
    std::string name;
    std::shared_ptr<FileJob> job;
    std::string error;   // under the Tools lock
    uint64_t total = 0;  // under the Tools lock
    int64_t count = 0;   // under the Tools lock
    int64_t at = 0;      // under the Tools lock
};

// A clipboard file batch on its way: a viewer's push ("out") or pull ("in"), or the host's serve
// (no direction, so no events).
struct ClipJob {
    std::string dir;
    std::string peer;
    std::string name;
    uint64_t total = 0;
    int64_t count = 0;
    int64_t gen = 0;
    std::shared_ptr<FileJob> job = std::make_shared<FileJob>();
    int64_t at = 0;  // under the Tools lock: when the last event went out
};

// The tool state of one viewer file session used by a pull or a clipboard batch.
class ViewTools {
public:
    FileRecv rx;
    std::shared_ptr<ToolPull> pull;
    std::string clipPull;
    std::optional<int64_t> clipRevision;
    std::weak_ptr<ViewSession> clipOwner;
    std::shared_ptr<ClipJob> clipJob;
    JSON::Value clipOffer = JSON::Value::object();
    // Set once the batch's end arrived and its files go to the paste: from then on the paste no
    // longer waiting is this batch's own doing, not a cancel.
    std::atomic<bool> clipApplying{false};
};

// The viewer's tool connection to one device.
struct ToolConn {
    explicit ToolConn(std::string peer, int64_t now) : peer(std::move(peer)), usedAt(now) {}
    const std::string peer;
    // The rest under the Tools lock.
    std::shared_ptr<ViewSession> session;
    bool opening = false;
    int64_t usedAt;
    std::string error;
    uint32_t nextTerm = 0;
};

// One request waiting for its reply.
struct ToolWait {
    ToolWait(std::shared_ptr<ViewSession> session, uint8_t kind, int64_t rid)
        : session(std::move(session)), kind(kind), rid(rid) {}
    const std::shared_ptr<ViewSession> session;
    const uint8_t kind;
    const int64_t rid;
    std::optional<JSON::Value> reply;  // under the Tools lock
    std::counting_semaphore<> done{0};
};

// An open remote terminal of this viewer.
struct ToolTerm {
    std::shared_ptr<ViewSession> session;
    uint32_t termId = 0;
    std::string tid;
    std::string window;
    std::string peer;
    std::vector<std::string> pending;  // base64 output held back, under the Tools lock
    bool held = false;        // under the Tools lock
    bool replayDone = false;  // under the Tools lock
};

// One application of the quick-launch list.
struct AppEntry {
    std::string id;
    std::string name;
    std::string path;
};

// A clipboard file batch this machine offers: the copied paths, every file to send below them and
// what the offer message says of them.
struct ClipOffer {
    static constexpr size_t kFileLimit = 2000;
    static constexpr int kLevelLimit = 14;

    std::string id;
    std::vector<std::string> paths;
    std::vector<PullFile> files;
    JSON::Value items = JSON::Value::array();
    std::vector<std::string> names;
    uint64_t total = 0;
    // The devices it was offered to: the only ones it is served to.
    std::vector<std::string> peers;

    // A new batch (fresh id) of the copied paths; paths that no longer exist are left out.
    static ClipOffer init(const std::vector<std::string>& paths);
    JSON::Value message() const;
};

// The latest clipboard file offer a viewer sent to this host.
struct ViewerClipOffer {
    std::string id;
    JSON::Value offer = JSON::Value::object();
    int64_t gen = 0;
    std::optional<int64_t> revision;
    std::weak_ptr<AgentSession> owner;
};

}  // namespace qxvell
