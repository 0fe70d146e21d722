#pragma once
// Whole-file reads and writes for the state files of the data folder.
//
// State files are replaced whole and in one step: the bytes go to a temporary file beside the
// target, created with its final permission bits from the start, flushed to disk, and renamed over
// the target. A reader (or a crash) sees the old file or the new one, never a partial or missing one,
// and a file that holds a secret is never readable by others, not even for a moment.
#include <filesystem>
#include <optional>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell::FileIO {

// Owner read and write only: for every file that holds a secret.
inline constexpr unsigned kPrivateFile = 0600;
// Owner only: the data folder.
inline constexpr unsigned kPrivateFolder = 0700;

// The whole file; none when it cannot be read.
std::optional<Bytes> read(const std::filesystem::path& path);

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
