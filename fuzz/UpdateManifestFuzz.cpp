// An update manifest as the distributor's server sends it, through the reading the check applies:
// an offer of another version that is accepted always names an address under the prefix and a
// 64-character digest, and the version comparison is a consistent order.
#include <cstdlib>
#include <string>

#include "QXVell/shell/update/Updater.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string prefix = "https://dl.example/qxvell/linux/";
    const auto reading = Updater::readManifest(ByteView(data, size), "1.2.0", prefix);
    if (reading.error.empty() && reading.offer.version != "1.2.0") {
        const auto& url = reading.offer.url;
        if (url.rfind(prefix, 0) != 0 || url.find("..") != std::string::npos || reading.offer.sha.size() != 64)
            std::abort();
    }
    const std::string& v = reading.offer.version;
    const int forward = Updater::compareVersions(v, "1.2.0");
    if (forward != -Updater::compareVersions("1.2.0", v) || Updater::compareVersions(v, v) != 0) std::abort();
    (void)Updater::decodePublicKey(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
