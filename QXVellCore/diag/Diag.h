#pragma once
// What the host writes about itself into its own log, so that a log file alone tells a support
// reader what machine it came from and what the host was doing: a device report when diagnostics
// start and at the top of every fresh log file, and a session report at a fixed interval. Both are
// built on the status document, one JSON object describing the running host at one moment, which
// the diagnostic bundles also return (masked).
//
// The loop is the host worker "diag"; it ends when the host stops or a newer start bumps
// `generation`. The log's rotation hook only wakes that worker (the "log-rotate" thread holds
// nothing of the host), so after the host's stop a rotation writes no report.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Locked.h"
#include "QXVellCore/host/PlatformTypes.h"

namespace qxvell {

class VellHost;
class AgentSession;
class DiagScrubber;

class Diag {
public:
    static constexpr int64_t kReportIntervalMs = 600000;
    static constexpr int64_t kIntervalMinMs = 200;
    static constexpr int64_t kIntervalMaxMs = 3600000;
    static constexpr int64_t kStepMs = 1000;

    explicit Diag(VellHost& host);
    ~Diag();
    Diag(const Diag&) = delete;
    Diag& operator=(const Diag&) = delete;

    // Bumps the generation, hooks log rotation and starts the worker "diag".
    void start();
    // Diagnostics are offered to the web UI ("diag1", the bundle routes).
    bool isEnabled();
    // 600000, or in developer builds "QXVELL_STATUS_MS" clamped to 200..3600000.
    int64_t reportIntervalMs();
    // The poll step of the loop for an interval.
    static int64_t stepFor(int64_t intervalMs);
    // Body of the worker: the start report, then a session report each interval and a device
    // report after each rotation, until the token fires or the generation moves on.
    void runReports(int64_t intervalMs, int64_t generationValue, const std::stop_token& stop);
    // Writes the device report with the reason "日志轮转".
    void onLogRotated();
    // Removes the bundle folders of the private base older than a day: only directories of ours
    // named like a bundle, never what a link points at.
    void sweepBundles();

    // ---- Diagnostic bundles ----
    // A bundle is a folder "QXVell-diag-<id>" of scrubbed log tails under a private base
    // ($XDG_RUNTIME_DIR/qxvell, else the data folder's "tmp"; 0700, ours), which the page reads
    // in base64 chunks and then cleans; the masked status document travels in the reply.
    static constexpr int64_t kMainLogLimit = 6 * 1024 * 1024;
    static constexpr int64_t kOldLogLimit = 3 * 1024 * 1024;
    static constexpr int64_t kCutWindow = 65536;
    static constexpr int64_t kMaxChunk = 2 * 1024 * 1024;
    static constexpr size_t kProblemLinesKept = 50;
    static constexpr size_t kProblemLineBytes = 400;
    static constexpr int64_t kBundleMaxAgeSeconds = 86400;
    static constexpr std::string_view kBundlePrefix = "QXVell-diag-";

    // The live secrets: the stored credential, the rendezvous ticket and channel key, the chat
    // token, the bridge token, the access password and code, the LAN code, then every device
    // pair key and LAN credential; empty ones and repeats left out.
    std::vector<std::string> secretValues();
    static JSON::Value maskJSON(const JSON::Value& value, const std::vector<std::string>& secrets);

    JSON::Value collect();
    JSON::Value readFile(const std::string& id, const std::string& name, int64_t offset, int64_t length);
    JSON::Value clean(const std::string& id);
    std::vector<DiagLogSource> logSources();
    struct Tail {
        std::optional<JSON::Value> info;  // none: the source is left out
        std::vector<std::string> lines;   // problem lines, for the first source only
    };
    // Copies the scrubbed tail of the source into a new file `name` of the open folder.
    static Tail copyTail(const DiagLogSource& source, const std::string& name, int folder,
                         const DiagScrubber& scrubber, bool first);
    static std::vector<std::string> problemLines(ByteView scrubbed);
    static bool isBundleId(std::string_view text);
    static bool isSafeFileName(std::string_view text);
    // The private base, created when missing; none when no candidate is a folder of ours.
    std::optional<std::filesystem::path> bundleBase();
    // The same for a data folder: $XDG_RUNTIME_DIR/qxvell, else `dataDirectory`/tmp. Temporary
    // files of the feedback tools go there too.
    static std::optional<std::filesystem::path> privateBase(const std::filesystem::path& dataDirectory);

    // The status document; `errors` goes under "errors".
    JSON::Value statusDocument(const std::vector<std::string>& errors);
    JSON::Value appSection();
    JSON::Value systemSection();
    JSON::Value displaySection();
    JSON::Value mediaSection();
    JSON::Value driverSection();
    JSON::Value serviceSection();
    JSON::Value networkSection();
    JSON::Value sessionsSection();
    // One live view session of the agent; the stream figures under its stream lock.
    JSON::Value streamEntry(AgentSession& session, const std::string& path, bool controlling);
    // The settings that may be shown: no secrets, no paths, no lists, no user or password inside
    // an address, and of a key the program does not know only its name (listed under
    // `kUnlistedSettings`).
    static JSON::Value settingsSubsection(const JSON::Value& snapshot);
    static constexpr const char* kUnlistedSettings = "unlisted";
    // The settings this program reads and writes.
    static bool isKnownSetting(const std::string& key);
    static JSON::Value hostPeerEntry(const JSON::Value& viewer);
    static JSON::Value viewerEntry(const JSON::Value& info);
    // The overlay's values win; objects on both sides merge recursively.
    static JSON::Value mergeDocument(const JSON::Value& base, const JSON::Value& overlay);

    // Lines of the device report, in order (five, or six when the document has "permissions").
    std::vector<std::string> deviceReport(const JSON::Value& document, const std::string& reason);
    // One text, empty when no view session runs in either direction.
    std::string sessionReport();
    static std::string screenLine(const JSON::Value& screen);
    static std::string monitorLine(const JSON::Value& monitor);
    static std::string durationText(int64_t seconds);
    // A missing value is none.
    static std::string permissionText(const std::optional<JSON::Value>& value);

    // The first eight characters of a peer id, as the documents and reports show it.
    static std::string shortPeer(const std::string& peer);
    // The object under the key, or an empty object.
    static JSON::Value objectIn(const JSON::Value& document, std::string_view key);

    // The path with the home folder ($HOME) at its start written as "~".
    static std::string abbreviateHome(const std::string& path);
    // The local time zone's offset from UTC now, "+0800".
    static std::string utcOffsetText();
    static std::string utcOffsetText(int64_t offsetSeconds);

    // The monotonic clock of the loop and the session report; tests set their own before start.
    void setClock(std::function<int64_t()> now);

    // Serialises collections; `files` (bundle id → its file names) under `filesLock`.
    std::mutex collectLock;
    std::mutex filesLock;
    std::map<std::string, std::vector<std::string>> files;
    // Calendar time of creation, ms since 1970.
    const int64_t startedAt;
    // Each start bumps it; a loop of an older generation ends.
    Locked<int64_t> generation{0};

    struct FrameSample {
        int64_t frames = 0;
        int64_t at = 0;
    };
    // Per session id: the stream's frame count at the last session report and when it was taken.
    std::map<std::string, FrameSample> statusFrames() const;

private:
    struct Rotation;
    // One live view session of the agent with what its lock guards, copied under that lock.
    struct LiveView {
        std::shared_ptr<AgentSession> session;
        std::string path;
        bool controlling = false;
        bool guest = false;  // a guest or LAN-direct viewer
        std::string guestName;
    };
    std::vector<LiveView> liveViews();
    // Viewer.sessionInfo of the wanted main view sessions, taken under the viewer's lock.
    std::vector<JSON::Value> viewerInfos();

    int64_t now() const;
    void writeDeviceReport(const std::string& reason);

    VellHost& host_;
    std::shared_ptr<Rotation> rotation_;
    mutable std::mutex clockLock_;
    std::function<int64_t()> clock_;
    // Held through one session report: the report is the only user of the frame table.
    mutable std::mutex framesLock_;
    std::map<std::string, FrameSample> statusFrames_;
};

}  // namespace qxvell
