#pragma once
// The persistent store of the user's preferences and of what the program remembers between runs
// (ports, the install identifier), mirrored whole into "settings.json" in the data folder; it
// also owns the sealed credential file "auth.bin".
//
// Memory is the master: the file is read once at creation and rewritten whole after every change.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class Settings {
public:
    // The format version written into every file.
    static constexpr int64_t kSchema = 3;

    // Loads "settings.json" from the data folder (creating the folder, owner-only, when missing).
    // Never fails: a missing or invalid file gives the defaults. Nothing is written until the
    // first change. A file that is there but cannot be used (unreadable, empty, not JSON, not an
    // object) is first moved aside whole as "settings.json.damaged-<time>", so that the next save
    // cannot destroy what the user had set, and one log line says why. The program then starts
    // from the last good settings ("settings.json.good", rewritten beside the file with every
    // save); without them, from the defaults with every permission that lets others in switched
    // off until the user turns it on. Either way the result is saved at once and `loadNote` says so.
    Settings(std::filesystem::path directory, std::string machineId);
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // The 32 preferences with their defaults, in their order.
    static const std::vector<std::pair<std::string, JSON::Value>>& defaults();
    // Keys never shown to the UI (ports and the install identifier).
    static bool isHidden(std::string_view key);
    // The permissions that let other people in (control, access password, terminals, power,
    // tunnels, LAN connections): off after damaged settings with no good copy to start from.
    static const std::vector<std::string>& letInKeys();

    // How this run's settings were loaded, for the page: "" as usual; "restored" when the file
    // was damaged and the last good copy was taken; "reset" when it was damaged and
    // no good copy was there, so the defaults hold with the let-in permissions off.
    const std::string& loadNote() const { return loadNote_; }

    bool bool_(std::string_view key, bool fallback);
    int64_t int_(std::string_view key, int64_t fallback);
    std::string string(std::string_view key, const std::string& fallback);

    // Stores the value and saves the file.
    void set(std::string_view key, JSON::Value value);

    // Every value but the hidden keys: what the UI receives.
    JSON::Value snapshot();

    // Applies the preferences the UI sent, each validated or corrected by its own rule; keys
    // that are not preferences the UI may change are ignored. Saves, and returns the new snapshot.
    JSON::Value applyUpdate(const JSON::Value& update);

    // The stored install identifier (32 hex digits), or a new one that is stored and saved first.
    std::string installId();
    // A new install identifier, stored and saved. Credentials sealed under the old one no longer open.
    std::string renewInstallId();

    // The credential file "auth.bin": sealed with AES-256-GCM under `authKey`, owner-only.
    // 32 bytes bound to this machine and this installation, computed afresh on every call.
    Bytes authKey();
    // Seals and stores the credential; an empty text deletes the file. Failures are silent.
    void saveAuth(std::string_view credential);
    // The stored credential, or "" when there is none or it cannot be opened.
    std::string loadAuth();

    const std::filesystem::path& directory() const { return directory_; }
    const std::string& machineId() const { return machineId_; }

private:
    // What one change leaves to be written: the values as they stood, numbered in change order.
    struct Pending {
        uint64_t change = 0;
        JSON::Value values;
    };
    Pending changed();  // with lock_ held, after a change
    // Writes the file without lock_, so readers never wait for the disk; a save that an
    // earlier-numbered one overtakes is not written over it.
    void save(const Pending& pending);
    // Moves the unusable settings file to a fresh "settings.json.damaged-<time>" name, owner-only,
    // and logs the reason. Never replaces an earlier damaged copy.
    void setAsideDamaged(const std::string& reason);
    // Copies the keys of a loaded object over the values (before format 3, without the shield).
    void take(const JSON::Value& loaded);
    // Writes the good copy beside the file, in one step.
    void keepGood(ByteView bytes);
    std::string newInstallId(Pending& pending);  // with lock_ held

    std::mutex lock_;
    JSON::Value values_;
    uint64_t changes_ = 0;  // under lock_
    std::mutex writeLock_;
    uint64_t written_ = 0;  // under writeLock_: the newest change on disk
    std::filesystem::path file_;
    std::filesystem::path goodFile_;
    std::string loadNote_;
    std::filesystem::path directory_;
    std::string machineId_;
};

}  // namespace qxvell
