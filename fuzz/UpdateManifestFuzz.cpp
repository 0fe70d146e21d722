// An update manifest as the distributor's server sends it, through the reading the check applies:
// an offer of another version that is accepted always names an address under the prefix and a
// 64-character digest, and the version comparison is a consistent order.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "QXVell/shell/update/Updater.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string prefix = "https://dl.example/qxvell/linux/";
    const auto reading = Updater::readManifest(ByteView(data, size), "1.2.0", prefix);
    if (reading.error.empty() && reading.offer.version != "1.2.0") {
        const auto& url = reading.offer.url;
        // Read as a server reads it (escapes undone; scheme and server in any case), the address
        // lies under the prefix and takes no step out of it.
        const std::string path = url.substr(0, url.find_first_of("?#"));
        std::string read;
        for (size_t i = 0; i < path.size(); ++i) {
            if (path[i] == '%' && i + 2 < path.size() && std::isxdigit(uint8_t(path[i + 1])) &&
                std::isxdigit(uint8_t(path[i + 2]))) {
                read += char(std::stoi(path.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                read += path[i];
            }
        }
        const size_t sep = read.find("://");
        const size_t pathAt = sep == std::string::npos ? read.size() : read.find('/', sep + 3);
        for (size_t i = 0; i < std::min(pathAt, read.size()); ++i) read[i] = char(std::tolower(uint8_t(read[i])));
        if (read.rfind(prefix, 0) != 0 || url.find("..") != std::string::npos || read.find("/./") != std::string::npos ||
            read.find("/../") != std::string::npos || read.ends_with("/..") || read.ends_with("/.") ||
            reading.offer.sha.size() != 64)
            std::abort();
    }
    const std::string& v = reading.offer.version;
    const int forward = Updater::compareVersions(v, "1.2.0");
    if (forward != -Updater::compareVersions("1.2.0", v) || Updater::compareVersions(v, v) != 0) std::abort();
    (void)Updater::decodePublicKey(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
