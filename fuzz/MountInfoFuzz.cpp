// Mount table texts through the volume builder, with the file system sizes and the sysfs and
// label folders of fixed stand-ins.
#include <string>

#include "QXVell/catalog/MountTable.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    MountTable::Sources sources{"/nonexistent/sys", "/nonexistent/by-label",
                                [](const std::string& point) { return MountTable::Space{int64_t(point.size()), 1000}; }};
    const auto volumes = MountTable::volumes(text, sources);
    for (const auto& v : volumes) {
        if (v.path.empty() || v.path[0] != '/') __builtin_trap();
        if (v.type != "fixed" && v.type != "removable" && v.type != "network") __builtin_trap();
        if (v.free != int64_t(v.path.size()) || v.total != 1000) __builtin_trap();
    }
    if (volumes.size() > MountTable::parse(text).size()) __builtin_trap();
    return 0;
}
