#pragma once
// Unpacking a downloaded program package (a gzip-compressed tar or a zip archive) into a folder of
// our own. Only folders and regular files come out: an entry that is a link, a device or a pipe,
// an absolute path, a path with a ".." piece, or one that would be written through a link on disk
// refuses the whole package, as do more than kMaxEntries entries or more than kMaxBytes of content.
// Modes keep their read and execute bits for all and the owner's write bit, nothing more.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell::UpdateArchive {

inline constexpr int64_t kMaxEntries = 20000;
inline constexpr int64_t kMaxBytes = int64_t(2) << 30;

enum class Kind { zip, tarGz };

// A package address ending in ".zip" (any letter case) names a zip archive, any other a tar.gz.
Kind kindOf(std::string_view url);

// Unpacks `package` into `folder` (an existing, empty folder). Empty on success, else why not (for
// the log); whatever was written stays for the caller to remove with the folder.
std::string extract(ByteView package, Kind kind, const std::filesystem::path& folder);

}  // namespace qxvell::UpdateArchive
