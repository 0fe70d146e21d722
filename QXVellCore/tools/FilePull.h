#pragma once
// What a pull from this machine selects: every file with its name on the viewer's side.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qxvell {

struct PullFile {
    std::string path;  // on this machine
    std::string name;  // relative, as the viewer saves it
    uint64_t size = 0;
};

struct PullSelection {
    std::vector<PullFile> files;
    uint64_t total = 0;
    std::string error;  // empty on success
};

namespace PullLimits {
inline constexpr size_t kFiles = 5000;
inline constexpr uint64_t kBytes = 4294967296ULL;
inline constexpr int kLevels = 14;
inline constexpr size_t kFoldersRead = 20000;
}  // namespace PullLimits

}  // namespace qxvell
