#pragma once
// The program keeps itself up to date: it reads an update manifest from the distributor's server,
// tells the page when a newer version (or, when the manifest allows, another one) is offered, and
// on request downloads the package, proves it came from the distributor, swaps its own folder for
// the new one and restarts.
//
// What is trusted: only a package whose bytes match the manifest's SHA-256 and carry a detached
// Ed25519 signature ("<package address>.sig", 64 bytes) made with the distributor's key is opened
// at all; the public key is built into the program (or, in developer builds, given in
// QXVELL_UPDATE_PUBKEY). The package's own VERSION file must name the offered version, so a signed
// older package cannot pose as a newer one. Nothing of the package runs before the old program
// has ended and the swap is done.
//
// Package format: a gzip-compressed tar (or, for an address ending in ".zip", a zip archive) with
// one top folder "QXVell" that holds the program "qxvell" and a "VERSION" file, and whatever else
// the program folder holds. The running program's folder (where its executable lies) is replaced
// as a whole.
//
// Threads: `check`, `checkForUpdate` and `installUpdate` may be called from any thread; a download
// and its installation run on the updater's own worker "update-install", which `stop` (and the
// destructor) ends and joins. Events go out through the emit hook, never under the lock.
//
// For callers that drive an update from elsewhere (a controlling device): `checkForUpdate` and
// `installUpdate` give the status document and never block on the download; progress and the end
// of an attempt arrive as the events "boot-progress" and "app-update-state".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/WorkerSet.h"

namespace qxvell {

class Updater {
public:
    // Fixed at construction.
    struct Config {
        std::string current = "1.0.0";  // own version
        std::string manifest;            // address of the update manifest
        std::string prefix;              // every package address must begin with it
        bool off = true;                 // no manifest: no check at all
        bool autoInstall = false;        // install what the periodic check finds
        Bytes publicKey;                 // the distributor's Ed25519 key, 32 bytes; none: nothing installs
        std::filesystem::path installDir;  // the running program's folder
        std::filesystem::path tempDir;     // where downloads go
        int replaceWaitSteps = 150;        // the replacement waits this many 0.2 s steps for the old process
        int64_t restartDelayMs = 800;      // from "restarting" to the quit request
    };
    struct Hooks {
        // A UI event: "app-update-state", "app-update-available" or "boot-progress".
        std::function<void(const std::string& name, const JSON::Value& payload)> emit;
        // Asks the program to end through its quit decision, which lets it go while "restarting".
        std::function<void()> terminate;
        // Milliseconds, for the pacing of progress events.
        std::function<int64_t()> clockMs;
    };
    // What a manifest offers, as read from its bytes.
    struct Offer {
        std::string version;
        std::string url;
        std::string sha;  // lower-case hexadecimal
        int64_t size = 0;
        std::string notes;
        bool rollback = false;
    };
    struct Reading {
        std::string error;  // empty when the manifest can be used
        Offer offer;
    };

    static constexpr int64_t kCheckDelayMs = 5000;
    static constexpr int64_t kCheckIntervalMs = 1800 * 1000;
    static constexpr int64_t kProgressIntervalMs = 250;
    static constexpr int64_t kMaxPackageBytes = int64_t(1) << 30;
    static constexpr int64_t kMaxSignatureBytes = 4096;
    static constexpr const char* kProgramFolder = "QXVell";

    // The build's choice: a release build takes the addresses and the key it was built with (none:
    // off); a developer build reads QXVELL_UPDATE_MANIFEST, QXVELL_UPDATE_PREFIX,
    // QXVELL_UPDATE_AUTOINSTALL ("1") and QXVELL_UPDATE_PUBKEY (base64 of the 32 key bytes) instead.
    // The install folder is the running executable's folder.
    using Environment = std::function<std::optional<std::string>(const char* name)>;
    static Config configure(bool dev, const Environment& env, const std::string& current);

    Updater(Config config, Hooks hooks);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Ends a running download or installation and joins it; nothing starts afterwards.
    void stop();

    bool off() const { return config_.off; }
    const Config& config() const { return config_; }
    std::string state() const;
    // The status document {success, hasUpdate, currentVersion, latestVersion, notes, size, state, error}.
    JSON::Value status() const;

    // Fetches and reads the manifest; empty on success, else why not. A failure stores nothing.
    std::string check(const std::stop_token& stop = {});
    // The status document after a check (skipped while downloading or restarting); a check error
    // shows in its "error" unless the updater is off.
    JSON::Value checkForUpdate(const std::stop_token& stop = {});
    // Starts downloading the offered update unless there is none or one is under way; the status
    // document.
    JSON::Value installUpdate();
    // The periodic check: announces a version once, and installs it when told to.
    void autoCheck(const std::stop_token& stop);
    // Body of the worker "update-check": 5 s, then a check every 30 minutes while the updater exists.
    static void checkLoop(const std::weak_ptr<Updater>& updater, const std::stop_token& stop);

    static int compareVersions(std::string_view a, std::string_view b);
    bool packageURLAllowed(std::string_view url) const;
    // The manifest's bytes read against the own version and the package prefix.
    static Reading readManifest(ByteView body, const std::string& current, const std::string& prefix);
    // Base64 of a raw 32-byte Ed25519 public key; none for anything else.
    static std::optional<Bytes> decodePublicKey(std::string_view text);
    static bool verifySignature(ByteView publicKey, ByteView message, ByteView signature);

    // Starts the detached script that waits for process `pid` to end (at most `waitSteps` times
    // 0.2 s), moves `target` aside to `old`, moves `fresh` to `target` (or, when that fails, the
    // old folder back), starts `target`/qxvell in a session of its own and removes `staging`. An
    // old process still alive at the end of the wait leaves everything as it is.
    static bool launchReplacement(const std::filesystem::path& fresh, const std::filesystem::path& staging,
                                  const std::filesystem::path& target, const std::filesystem::path& old, int pid,
                                  int waitSteps, std::string* error = nullptr);

private:
    bool hasUpdateLocked() const;
    JSON::Value statusLocked() const;
    void setState(const std::string& state, const std::string& error);
    void fail(const std::string& reason);
    void emit(const std::string& name, const JSON::Value& payload) const;
    // The download and installation of one attempt, on the worker.
    void attempt(const Offer& offer, const std::stop_token& stop);
    void reportProgress(int64_t received, int64_t total);
    // Empty, or the reason the attempt failed; on success the replacement is under way.
    std::string install(const std::filesystem::path& package, const std::filesystem::path& signature,
                        const Offer& offer, const std::stop_token& stop);
    // A replacement that gave up leaves the old program running: said once, and the update may
    // be tried again.
    void noticeStuckReplacement();

    const Config config_;
    const Hooks hooks_;

    mutable std::mutex lock_;
    std::string latest_;
    std::string url_;
    std::string sha_;
    int64_t size_ = 0;
    std::string notes_;
    bool rollback_ = false;
    std::string state_ = "idle";
    std::string error_;
    std::string notifiedFor_;
    std::filesystem::path pendingStaging_;  // the staging folder of a started replacement

    int64_t lastProgressAt_ = 0;  // the worker's alone
    WorkerSet workers_;
};

}  // namespace qxvell
