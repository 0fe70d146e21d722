#pragma once
// The folder where copied files are staged in batch folders, reached without following links:
// another user can plant neither the folder nor a link on its way.
#include <cstdint>
#include <string>

namespace qxvell::StagingFolder {

// $XDG_CACHE_HOME/QXVell/clip, or ~/.cache/QXVell/clip when that is unset or not absolute.
std::string defaultRoot();

// Opens the staging folder: `root` is split into its parent, opened as it is, and the last two
// levels ("QXVell" and "clip" for the default, or the last level of an override), each opened
// without following a link and accepted only as a folder owned by this user. With `create`
// missing levels are made 0700. A descriptor, or -1.
int open(const std::string& root, bool create);

// Whether a name is that of a batch folder: 8 characters, each a digit or a to f.
bool isBatchName(const std::string& name);

// The batch folders in the open folder `dir`, newest first (equal dates in listing order),
// except `keepId`, beyond the first `keep` of them, are removed with everything inside; a
// removal that fails is left. Links are never followed.
void sweep(int dir, const std::string& keepId, size_t keep);

}  // namespace qxvell::StagingFolder
