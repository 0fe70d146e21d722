#pragma once
// One viewer's session on this host, from its admission to its end. The agent lock guards `state`,
// `activeAt`, `controlling`, `reopen` and the replacement of `link`; `streamLock` guards the
// stream and what describes it (`monitor`, `config`, `render`); the words that the serve thread
// writes and the pump reads are atomics.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/PlatformTypes.h"
#include "QXVellCore/viewer/SendQueue.h"

namespace qxvell {

class Link;
class ScreenStream;

class AgentSession : public std::enable_shared_from_this<AgentSession> {
public:
    enum class State { pending, live, closed };

    // A bare session (no keys, placeholder link), for callers that only need its fields.
    AgentSession();
    AgentSession(std::string sid, std::string peer, std::string mode, Bytes sendKey, Bytes recvKey);
    ~AgentSession();
    AgentSession(const AgentSession&) = delete;
    AgentSession& operator=(const AgentSession&) = delete;

    // Whether a session on the LAN listener really comes from the local network; the verdict is
    // cached in lanKind (0 not judged, 1 genuine, 2 not).
    bool isGenuineLan();

    std::string sid;
    std::string peer;
    std::string mode = "view";
    // Both keys are set under the agent lock (a connect request sets them after admission) and
    // never change after.
    Bytes sendKey;  // agent to controller
    Bytes recvKey;  // controller to agent
    std::shared_ptr<Link> link;
    State state = State::pending;
    std::string path;
    std::atomic<int> lanKind{0};
    bool relayGrant = false;
    int64_t createdAt = 0;
    SendQueue inputQueue{SendQueue::defaultCapacity};
    std::atomic<bool> inputDropped{false};
    bool controlling = false;
    std::atomic<int64_t> heardAt{0};
    int64_t activeAt = 0;
    std::atomic<bool> watching{false};
    std::atomic<bool> privacy{false};
    std::atomic<bool> privacyOptOut{false};
    std::atomic<bool> restoreOptOut{false};
    std::atomic<bool> hdrOff{false};

    std::mutex streamLock;
    std::shared_ptr<ScreenStream> stream;       // under streamLock
    int64_t targetBitrate = 0;                  // under streamLock
    int64_t bitrate = 0;                        // under streamLock
    std::string shape;                          // under streamLock
    std::optional<MonitorInfo> monitor;         // under streamLock
    int64_t monitorSent = -1;                   // under streamLock
    JSON::Value config = JSON::Value::object();  // under streamLock
    bool reopen = false;                        // under the agent lock
    std::atomic<bool> statusDue{false};
    int64_t fps = 15;                           // under streamLock
    std::string render = "video";               // under streamLock

    std::atomic<uint32_t> drawBatch{0};
    std::atomic<bool> ackOn{false};
    std::atomic<uint32_t> ackTs{0};
    std::atomic<int64_t> ackAt{0};
    std::atomic<int64_t> ackSeen{0};
    std::atomic<bool> ackReset{false};
    std::atomic<int64_t> inflightMs{150};
    // Pump thread only.
    std::optional<CursorSample> cursorLast;
    uint32_t shapeSent = 0;
    std::string fgSent;
    int64_t fgAt = 0;
    std::string caretSent;
    int64_t caretAt = 0;

    // The file being received; the serve thread only.
    uint32_t fileId = 0;
    std::FILE* fileHandle = nullptr;
    std::string filePath;
    std::string fileTemp;
    uint64_t fileSize = 0;
    uint64_t fileGot = 0;
    int64_t fileAckAt = 0;

    std::atomic<bool> clipWant{false};
    std::mutex clipLock;
    bool clipDeferred = false;                     // under clipLock
    int64_t clipOfferRevision = -1;                // under clipLock
    std::string clipSent;                          // under clipLock
    std::optional<int64_t> clipReplyRevision;      // under clipLock
    bool clipRemoteDeferred = false;               // under clipLock
    std::optional<std::string> clipDue;            // under clipLock
    bool clipImage = false;                        // under clipLock
    bool clipFiles = false;                        // under clipLock
    Bytes clipImageSent;                           // under clipLock
    std::optional<Bytes> clipImageDue;             // under clipLock

    std::atomic<bool> audioWant{false};
    std::atomic<bool> muteEngaged{false};
    std::mutex audioLock;
    std::deque<Bytes> audioQueue;  // under audioLock

    bool guest = false;
    std::string guestName;
    std::string guestAid;
    int64_t guestExp = 0;
    std::optional<SecureState> secureSent;
    bool lan = false;
    std::string lanKid;
    std::shared_ptr<void> toolState;
    std::atomic<bool> aux{false};
    bool streamed = false;  // under the agent lock
    std::mutex maskLock;
    std::vector<MaskRect> maskSent;         // under maskLock
    std::weak_ptr<ScreenStream> maskStream;  // under maskLock
    int64_t maskAt = 0;                      // under maskLock

    // The session's "agent-pump" and "agent-inject" threads; the serve thread joins them in its
    // teardown.
    NamedThread pumpThread;
    NamedThread injectThread;
};

}  // namespace qxvell
