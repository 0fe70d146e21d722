#pragma once
// The host's installed applications (its desktop entries), their icons, their launching, and its
// mounted disks, as the quick-launch and drive-browsing tools ask for them.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QXVell/catalog/MountTable.h"
#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Locked.h"

namespace qxvell {

class XdgCatalog {
public:
    struct Options {
        // Empty: the base-directory rules, read on first use.
        std::vector<std::string> dataDirs;
        std::string mountInfo = "/proc/self/mountinfo";
        MountTable::Sources mounts{"/sys", "/dev/disk/by-label", MountTable::statSpace};
    };

    XdgCatalog();
    explicit XdgCatalog(Options options);
    ~XdgCatalog();

    // {"path", "name"} records, sorted by name in the user's collation.
    std::vector<JSON::Value> installedApps();
    // A 48×48 PNG of the entry's icon; a success is kept for the life of the catalogue.
    std::optional<Bytes> appIcon(const std::string& path);
    // Starts a listed entry's own command; false for anything else or when it would not start.
    bool launchApp(const std::string& path);
    // {"path", "label", "type", "free", "total", "ready"} records in mount order.
    std::vector<JSON::Value> volumes();

    // Icons drawn so far (the cache's misses).
    int64_t renders() const { return renders_.load(); }

private:
    const std::vector<std::string>& dataDirs();
    std::optional<Bytes> render(const std::string& path);

    struct Themes;

    Options options_;
    std::once_flag dirsOnce_;
    std::vector<std::string> dirs_;
    Locked<std::map<std::string, Bytes>> icons_;
    std::atomic<int64_t> renders_{0};
    std::shared_ptr<Themes> themes_;
};

}  // namespace qxvell
