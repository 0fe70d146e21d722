#pragma once
// The UI password lock of this installation, kept in "app-lock.json" in the data folder.
#include <filesystem>
#include <mutex>

namespace qxvell {

class VellHost;

class AppLock {
public:
    explicit AppLock(VellHost& host);
    AppLock(const AppLock&) = delete;
    AppLock& operator=(const AppLock&) = delete;

    const std::filesystem::path& file() const { return file_; }

private:
    // Held without owning it.
    VellHost& host_;
    std::recursive_mutex mutex_;
    const std::filesystem::path file_;
};

}  // namespace qxvell
