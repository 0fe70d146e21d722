// Setting aside a settings file that cannot be used, before other settings replace it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Settings.h"

namespace qxvell {

namespace {

// "20260314-091502": local time, sortable, no characters a file system could object to.
std::string fileTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

}  // namespace

void Settings::setAsideDamaged(const std::string& reason) {
    const std::string base = file_.string() + ".damaged-" + fileTime();
    std::string target;
    bool moved = false;
    // link fails rather than replace, so no earlier copy is ever lost; a second damaged file in
    // the same second gets a counter.
    for (int n = 0; n < 100 && !moved; ++n) {
        target = n == 0 ? base : base + "-" + std::to_string(n);
        if (::link(file_.c_str(), target.c_str()) == 0) {
            moved = ::unlink(file_.c_str()) == 0;
            if (!moved) ::unlink(target.c_str());
            break;
        }
        if (errno != EEXIST) {
            // A file system without hard links: a rename to a name that is not taken.
            struct stat st;
            moved = ::lstat(target.c_str(), &st) != 0 && errno == ENOENT && ::rename(file_.c_str(), target.c_str()) == 0;
            break;
        }
    }
    const std::string name = std::filesystem::path(target).filename().string();
    if (!moved) {
        Log::write("[设置] settings.json " + reason + "，也挪不到一边去");
        return;
    }
    ::chmod(target.c_str(), FileIO::kPrivateFile);
    Log::write("[设置] settings.json " + reason + "，原样挪到 " + name);
}

}  // namespace qxvell
