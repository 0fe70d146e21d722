// A UI pack manifest from the download server: the checks on its version, addresses and file
// paths. A path the checks accept must stay inside the version's folder.
#include <cstdlib>
#include <filesystem>

#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/host/UiPack.h"

using namespace qxvell;

namespace {
void checkPath(const std::string& path) {
    if (!UiPack::isSafePath(path)) return;
    const std::filesystem::path base = "/cache/1.0.0";
    const auto joined = (base / path).lexically_normal();
    const auto rel = joined.lexically_relative(base);
    if (rel.empty() || *rel.begin() == "..") std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto manifest = JSON::parseObject(ByteView(data, size));
    if (!manifest) {
        checkPath(std::string(reinterpret_cast<const char*>(data), size));
        return 0;
    }
    const std::string version = JSON::string(*manifest, "version", "");
    (void)UiPack::isSafeName(version, UiPack::kVersionMax);
    (void)UiPack::compareVersions(version, JSON::string(*manifest, "min_host", ""));
    for (bool dev : {false, true}) (void)UiPack::isAllowedAddress(JSON::string(*manifest, "base", ""), dev);
    for (const auto& entry : JSON::array(*manifest, "files").elements()) {
        checkPath(JSON::string(entry, "path", ""));
        checkPath(JSON::string(entry, "src", ""));
    }
    return 0;
}
