// Loads an arbitrary "settings.json", then reads and updates it the way the UI does, and shows it
// the way the diagnostics' status document does.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "QXVellCore/diag/Diag.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Settings.h"

using namespace qxvell;

namespace {
std::filesystem::path folder() {
    static const std::filesystem::path path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "qxvell-fuzz-settings-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        return std::filesystem::path(pattern);
    }();
    return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto dir = folder();
    {
        std::ofstream out(dir / "settings.json", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    Settings settings(dir, "fuzz-machine");
    const JSON::Value snapshot = settings.snapshot();
    for (const auto& [key, fallback] : Settings::defaults()) {
        (void)settings.bool_(key, false);
        (void)settings.int_(key, 0);
        (void)settings.string(key, "");
    }
    // The file itself as an update from the page: every rule must hold for any value.
    if (auto update = JSON::parseObject(ByteView(data, size))) {
        (void)settings.applyUpdate(*update);
        (void)Diag::settingsSubsection(*update);
    }
    (void)Diag::settingsSubsection(settings.snapshot());
    (void)settings.applyUpdate(snapshot);
    // A damaged input was set aside beside the file; the next input starts from a clean folder.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind("settings.json.damaged-", 0) == 0) {
            std::error_code ec;
            std::filesystem::remove(entry.path(), ec);
        }
    }
    return 0;
}
