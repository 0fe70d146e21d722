#pragma once
// A newer web UI than the one that ships with the program: a set of files listed in a JSON
// manifest on the download server, each with its size and SHA-256 digest, kept as one folder per
// version under "ui" in the data folder. A version counts only once its marker ".qxvell-ok" is
// written, after its last file was verified; "current" names the active one.
//
// The pack's pages run with every right of the local web API, so its manifest and files are only
// fetched over https (plain http to a loopback address is allowed in developer builds, for tests).
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace qxvell {

class UiPack {
public:
    static constexpr size_t kVersionMax = 40;
    static constexpr size_t kFilesMax = 400;
    static constexpr int64_t kFileBytesMax = 16777216;
    static constexpr int64_t kPackBytesMax = 67108864;
    static constexpr const char* kMarker = ".qxvell-ok";
    static constexpr const char* kCurrent = "current";

    // Creates the cache folder (errors ignored) and, when the pack is enabled, takes the version
    // named by "current" when that version is complete.
    UiPack(const std::filesystem::path& dataDirectory, std::string manifestURL, std::string origin,
           std::string apiLevel, bool dev);
    UiPack(const UiPack&) = delete;
    UiPack& operator=(const UiPack&) = delete;

    // Fetches the manifest and brings its version into the cache. Returns that version when it is
    // complete in the cache and not the current one, else "" (with the reason in error()). Blocking;
    // the stop token ends its transfers.
    std::string update(const std::stop_token& stop = {});
    // Makes an installed version current and removes every other version but the previous one.
    bool activate(const std::string& version);
    bool isInstalled(const std::string& version) const;

    std::string version() const;
    std::string error() const;
    // The manifest address is one the pack may be fetched from.
    bool enabled() const { return enabled_; }
    std::filesystem::path folder(const std::string& version) const { return root_ / version; }

    const std::string& manifestURL() const { return manifestURL_; }
    const std::string& origin() const { return origin_; }
    const std::filesystem::path& root() const { return root_; }
    const std::string& apiLevel() const { return apiLevel_; }

    // Not empty, at most maxLength characters, not "." or "..", only ASCII letters, digits, ".",
    // "-" and "_".
    static bool isSafeName(std::string_view name, size_t maxLength);
    // 1 to 8 "/"-separated pieces, each a safe name of at most 120 characters.
    static bool isSafePath(std::string_view path);
    // Dotted numbers compared piece by piece; a missing or non-numeric piece counts as 0.
    // Negative, zero or positive like a three-way comparison.
    static int compareVersions(std::string_view a, std::string_view b);
    // Whether a pack may be fetched from this address: https, or in developer builds also plain
    // http to a loopback host.
    static bool isAllowedAddress(std::string_view url, bool dev);

private:
    std::string fail(const std::string& message);
    void removeQuietly(const std::filesystem::path& path);

    const std::string manifestURL_;
    const std::string origin_;
    const std::filesystem::path root_;
    const std::string apiLevel_;
    const bool dev_;
    const bool enabled_;

    mutable std::mutex lock_;
    std::string version_;
    std::string error_;
};

}  // namespace qxvell
