#pragma once
// Clipboard sync with the devices of live sessions, in both roles: as host with the controllers
// that view this machine, as viewer with the hosts it controls. It reads the local clipboard with
// fixed limits, writes what peers send and remembers it so the change is not sent back, watches
// the clipboard on "clipsync" and hands each new content to the agent, the viewer and the
// clipboard file offers, and holds at most one promise of a peer's clipboard, fetched from the
// peer when someone pastes.
//
// Lock order: `lock` before `deferredLock`. The watcher takes the viewer's lock and the agent's
// lock one after the other, never together and never while holding either lock of this service;
// a caller may hold the viewer's lock when it enters here.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/Locked.h"
#include "QXVellCore/host/PlatformTypes.h"

namespace qxvell {

namespace JSON {
class Value;
}
class VellHost;
class ViewSession;
class AgentSession;

class ClipSync : public std::enable_shared_from_this<ClipSync> {
public:
    static constexpr size_t kTextMax = 1048576;
    static constexpr size_t kImageMin = 8;
    static constexpr size_t kImageMax = 33554432;
    static constexpr int64_t kFetchWaitMs = 30000;
    static constexpr int64_t kWatchMs = 300;

    explicit ClipSync(VellHost& host);
    ClipSync(const ClipSync&) = delete;
    ClipSync& operator=(const ClipSync&) = delete;

    // Starts the watcher once; what is already on the clipboard is not sent.
    void start();

    // The local clipboard's content (files, else text up to 1 MiB, else an image of 8 bytes to
    // 32 MiB), none while it holds a peer's promise.
    ClipContent readLocal();
    // Its kind without the content (files as a list of the item count), read in full when the
    // platform cannot tell; none for a promise.
    ClipContent peekLocal();
    // A peer's content onto the local clipboard, remembered as written by us.
    void writeText(const std::string& text);
    void writeImage(const Bytes& image);
    void writeFiles(const std::vector<std::string>& paths);

    // Puts a peer's announced clipboard (revision, kind 0 to 3, count items) on the local
    // clipboard as a promise, fetched from the peer when someone pastes: a controller's on a host,
    // a host's on a viewer.
    void installDeferredForAgent(const std::shared_ptr<AgentSession>& session, int64_t revision, int kind, int64_t count);
    void installDeferredForView(const std::shared_ptr<ViewSession>& session, int64_t revision, int kind, int64_t count);
    // Hands an answer to the paste waiting for it: only when one waits for this peer, revision and
    // session (any session when none is given) and the clipboard has not changed since it began.
    bool deliverDeferred(const ClipContent& content, const std::string& peer, int64_t revision,
                         const AgentSession* session);
    bool deliverDeferred(const ClipContent& content, const std::string& peer, int64_t revision,
                         const ViewSession* session);
    // deliverDeferred for an owner of either kind (none: any).
    bool deliver(const ClipContent& content, const std::string& peer, int64_t revision, const void* session);
    // The test of deliverDeferred without storing anything.
    bool isWaitingFor(const std::string& peer, int64_t revision, const void* session);
    // The platform could not read the promised data: puts the same promise back through
    // `redeclare` while it still stands; true when it did.
    bool reinstallDeferred(const std::function<void()>& redeclare);

    // Forgets any clipboard promise (of that session) and wakes a request waiting for it.
    void dropDeferred();
    void dropDeferredForSession(ViewSession& session);
    void dropDeferredForSession(AgentSession& session);

    std::atomic<bool> running{false};
    // Passes the watcher has completed.
    std::atomic<int64_t> watchPasses{0};

    std::mutex lock;
    int64_t lastCount = -1;                // under lock
    std::string written;                   // under lock
    Bytes writtenImage;                    // under lock: SHA-256 of the last image written
    std::vector<std::string> writtenFiles; // under lock

    std::mutex deferredLock;
    std::condition_variable deferred;  // waits under deferredLock
    std::string deferredPeer;
    std::weak_ptr<void> deferredSession;
    const void* deferredOwner = nullptr;  // identity of deferredSession, for comparison only
    std::function<bool()> deferredValid;
    int64_t deferredInstalledCount = -1;
    int64_t deferredRevision = -1;
    int deferredKind = 0;
    int64_t deferredEpoch = 0;
    bool deferredWaiting = false;
    int64_t deferredChangeCount = 0;
    std::optional<ClipContent> deferredResult;

    // Test seam: runs between a peer write reaching the platform and `lastCount` taking it.
    Locked<std::function<void()>> testAfterWrite;

private:
    // One pass of the watcher after its sleep.
    void watchOnce();
    // Places the promise for an owner whose check and read request are given.
    void install(const std::shared_ptr<void>& session, const std::string& peer, std::function<bool()> valid,
                 std::function<bool(const JSON::Value&)> sendRequest, int64_t revision, int kind, int64_t count);
    // The promise's fetch: asks the owner with `send` and waits for the answer.
    std::optional<ClipContent> fetchDeferred(const std::function<bool()>& valid, int64_t epoch,
                                             const std::function<bool()>& send);
    bool waitingLocked(const std::string& peer, int64_t revision, const void* session);
    void dropLocked();
    void dropFor(const void* session);
    // Marks the end of a clipboard state for file batches and offers in flight.
    void nextGeneration();
    // Forgets the remembered peer content and records the platform's count after a write.
    void afterWrite();
    bool clipboardOn();

    VellHost& host_;
};

}  // namespace qxvell
