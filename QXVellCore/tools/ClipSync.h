#pragma once
// Clipboard sync with the devices of live sessions. This build has the host's side of it: reading
// and writing the local clipboard for a controller, and the promise of a controller's clipboard
// that is fetched from it when someone pastes. The watcher comes with the viewer's side.
//
// Lock order: `lock` before `deferredLock`; neither is held while the agent's session list lock is
// taken, nor while the platform fetches a promise.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/host/PlatformTypes.h"

namespace qxvell {

class VellHost;
class ViewSession;
class AgentSession;

class ClipSync : public std::enable_shared_from_this<ClipSync> {
public:
    static constexpr size_t kTextMax = 1048576;
    static constexpr size_t kImageMin = 8;
    static constexpr size_t kImageMax = 33554432;
    static constexpr int64_t kFetchWaitMs = 30000;

    explicit ClipSync(VellHost& host);
    ClipSync(const ClipSync&) = delete;
    ClipSync& operator=(const ClipSync&) = delete;

    void start();

    // The local clipboard's content (files, else text up to 1 MiB, else an image of 8 bytes to
    // 32 MiB), none while it holds a controller's promise.
    ClipContent readLocal();
    // Its kind without the content (files as a list of the item count); none for a promise.
    ClipContent peekLocal();
    // A controller's text or image onto the local clipboard, remembered as written by us.
    void writeText(const std::string& text);
    void writeImage(const Bytes& image);

    // Puts a controller's announced clipboard (revision, kind 0 to 3, count items) on the local
    // clipboard as a promise, fetched from it when someone pastes.
    void installDeferredForAgent(const std::shared_ptr<AgentSession>& session, int64_t revision, int kind, int64_t count);
    // Hands an answer to the paste waiting for it: only when one waits for this peer, revision and
    // session (any session when none is given) and the clipboard has not changed since it began.
    bool deliverDeferred(const ClipContent& content, const std::string& peer, int64_t revision,
                         const AgentSession* session);

    // Forgets any clipboard promise and wakes a request waiting for it.
    void dropDeferred();
    void dropDeferredForSession(ViewSession& session);
    void dropDeferredForSession(AgentSession& session);

    std::atomic<bool> running{false};

    std::mutex lock;
    int64_t lastCount = -1;  // under lock
    std::string written;     // under lock
    Bytes writtenImage;      // under lock: SHA-256 of the last image written

    std::mutex deferredLock;
    std::condition_variable deferred;  // waits under deferredLock
    std::string deferredPeer;
    std::weak_ptr<AgentSession> deferredSession;
    const void* deferredOwner = nullptr;  // identity of deferredSession, for comparison only
    std::function<bool()> deferredValid;
    int64_t deferredInstalledCount = -1;
    int64_t deferredRevision = -1;
    int deferredKind = 0;
    int64_t deferredEpoch = 0;
    bool deferredWaiting = false;
    int64_t deferredChangeCount = 0;
    std::optional<ClipContent> deferredResult;

private:
    // The promise's fetch: asks the owner with `send` and waits for the answer.
    std::optional<ClipContent> fetchDeferred(const std::function<bool()>& valid, int64_t epoch,
                                             const std::function<bool()>& send);
    void dropLocked();
    bool clipboardOn();

    VellHost& host_;
};

}  // namespace qxvell
