#pragma once
// Whole-file reads and writes for the state files of the data folder, and the one reader of a
// whole file that somebody else may have put in place (`readRegular`).
//
// State files are replaced whole and in one step: the bytes go to a temporary file beside the
// target, created with its final permission bits from the start, flushed to disk, and renamed over
// the target. A reader (or a crash) sees the old file or the new one, never a partial or missing one,
// and a file that holds a secret is never readable by others, not even for a moment.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell::FileIO {

// Owner read and write only: for every file that holds a secret.
inline constexpr unsigned kPrivateFile = 0600;
// Owner only: the data folder.
inline constexpr unsigned kPrivateFolder = 0700;

// The whole file, links followed; none when it cannot be read or is not a regular file.
std::optional<Bytes> read(const std::filesystem::path& path);

// What a checked read of a whole file found.
enum class ReadStatus {
    ok,
    missing,     // no such file
    noAccess,    // not opened for another reason: permissions, a socket, a path through a file
    notRegular,  // a link (when links are refused), folder, pipe or device
    refused,     // the caller's check turned the opened file down
    tooLarge,    // longer than the limit, when opened or while being read
    readFailed,  // opened, but looking at it or reading it failed
};

// What the caller's check sees of the opened file, before a byte of it is read.
struct FileFacts {
    uint32_t owner = 0;
    uint32_t mode = 0;  // the permission bits, 07777
    uint64_t size = 0;
};

// Looks at the opened file itself (never at the name again), before a byte of it is read; false
// refuses it.
using FileCheck = std::function<bool(const FileFacts&)>;

// Whether a link as the last component of the path is followed or refused.
enum class Links { refuse, follow };

inline constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

// Reads a whole regular file into `out` (replacing what it held; left empty unless ok). A file
// longer than `maxBytes` is refused, whether it was so when opened or grew while being read.
// Opening never waits: a pipe, a device or a socket under the name is refused at once.
ReadStatus readRegular(const std::filesystem::path& path, size_t maxBytes, Bytes& out, Links links = Links::refuse,
                       const FileCheck& check = {});
ReadStatus readRegular(const std::filesystem::path& path, size_t maxBytes, std::string& out,
                       Links links = Links::refuse, const FileCheck& check = {});

// The file's text when `readRegular` succeeds; none otherwise.
std::optional<std::string> readRegularText(const std::filesystem::path& path, size_t maxBytes,
                                           Links links = Links::refuse, const FileCheck& check = {});

// Replaces `path` with `bytes` through a temporary file (a fresh name beside it unless `temp` is
// given), created with exactly `mode`. False when anything failed: the old file is then unchanged
// and the temporary is gone.
bool replace(const std::filesystem::path& path, ByteView bytes, unsigned mode,
             const std::filesystem::path& temp = {});

// The two steps of `replace`, for callers that react to each failure on their own.
// Creates `path` anew (whatever was there is removed first) with exactly `mode`, writes and flushes.
bool writeFresh(const std::filesystem::path& path, ByteView bytes, unsigned mode);
// Renames `from` over `to` in one step and flushes the folder entry.
bool renameOver(const std::filesystem::path& from, const std::filesystem::path& to);

// Truncates and rewrites `path` in place (created with `mode` when missing). Not crash-safe: only
// a last resort when a rename cannot be made.
bool writeInPlace(const std::filesystem::path& path, ByteView bytes, unsigned mode);

// Creates the folder and every missing parent with `mode`; true when the folder exists afterwards.
// Folders that exist already keep their permissions.
bool makeDirectories(const std::filesystem::path& path, unsigned mode);

}  // namespace qxvell::FileIO
