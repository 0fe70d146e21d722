// Reads an arbitrary "auth.bin": it opens as the stored credential or as "", nothing else.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "QXVellCore/foundation/Settings.h"

using namespace qxvell;

namespace {
Settings& settings() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "qxvell-fuzz-auth-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        return std::filesystem::path(pattern);
    }();
    static Settings instance(dir, "fuzz-machine");
    return instance;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Settings& s = settings();
    {
        std::ofstream out(s.directory() / "auth.bin", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    (void)s.loadAuth();
    return 0;
}
