#pragma once
// The kernel's mount table turned into the drives a file browser offers. The table's text and the
// sysfs and by-label entries it leads to are read as outside bytes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qxvell::MountTable {

struct Mount {
    std::string point;   // decoded
    std::string type;    // file system type
    std::string source;  // decoded
};

struct Space {
    int64_t free = 0;
    int64_t total = 0;
};

struct Volume {
    std::string path;
    std::string label;
    std::string type;  // "fixed", "removable" or "network"
    int64_t free = 0;
    int64_t total = 0;
};

// Where the machine's facts are read; tests point these at fixture trees.
struct Sources {
    std::string sysRoot = "/sys";
    std::string byLabel = "/dev/disk/by-label";
    // None when the file system cannot say.
    std::function<std::optional<Space>(const std::string& point)> space;
};

// "\040" and the other octal escapes of the table's fields, decoded.
std::string unescape(std::string_view field);

// The well-formed lines of /proc/self/mountinfo, in order.
std::vector<Mount> parse(std::string_view text);

// The mounts a person would browse: no pseudo file systems and nothing under /proc, /sys, /dev
// or /run other than /run/media.
bool browsable(const Mount& mount);

std::vector<Volume> volumes(std::string_view mountinfo, const Sources& sources);

// statvfs with a deadline: a hung network mount answers none instead of holding the caller.
std::optional<Space> statSpace(const std::string& point);

}  // namespace qxvell::MountTable
