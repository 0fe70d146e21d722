#include "QXVell/DataFolder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Log.h"

namespace qxvell::DataFolder {

namespace fs = std::filesystem;

fs::path home() {
    const char* value = std::getenv("HOME");
    if (value && *value) return value;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return found->pw_dir;
    // No home anywhere: the folder the program was started in, never a shared one such as /tmp.
    std::error_code ec;
    return fs::current_path(ec);
}

Claim::~Claim() {
    if (fd_ >= 0) ::close(fd_);
}

Claim& Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Outcome claim(const fs::path& folder) {
    Outcome out;
    out.exitCode = kExitUntrusted;
    const std::string name = folder.string();
    FileIO::makeDirectories(folder, FileIO::kPrivateFolder);
    // Checked and tightened through one descriptor, so a swap of the folder in between changes nothing.
    const int dir = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        const int err = errno;
        const std::string why = err == ENOENT    ? "它不在，也建不了"
                                : err == EACCES  ? "没有权限"
                                : err == ENOTDIR ? "那里有个不是文件夹的东西"
                                                 : "错误 " + std::to_string(err);
        Log::write("[启动] 打不开数据目录 " + name + "（" + why + "），退出");
        return out;
    }
    struct stat st {};
    std::string refusal;
    if (::fstat(dir, &st) != 0) {
        refusal = "查不了它的主人和权限";
    } else if (st.st_uid != ::geteuid()) {
        refusal = "不归当前用户所有";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refusal = "别的用户也能往里写（请改成只有自己能写：chmod 700）";
    } else if ((st.st_mode & 077) != 0) {
        ::fchmod(dir, st.st_mode & 0700);
    }
    if (!refusal.empty()) {
        ::close(dir);
        Log::write("[启动] 数据目录 " + name + " " + refusal + "，不用它，退出");
        return out;
    }
    const int lock = ::openat(dir, "qxvell.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, FileIO::kPrivateFile);
    ::close(dir);
    if (lock < 0) {
        Log::write("[启动] 数据目录 " + name + " 里建不了锁文件 qxvell.lock，退出");
        return out;
    }
    int rc;
    do {
        rc = ::flock(lock, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const bool taken = errno == EWOULDBLOCK;
        ::close(lock);
        if (taken) {
            out.exitCode = kExitAlreadyRunning;
            Log::write("[启动] 数据目录 " + name + " 已经有一个 QXVell 在用了，这一个不再启动");
        } else {
            Log::write("[启动] 锁不上数据目录 " + name + " 的 qxvell.lock，退出");
        }
        return out;
    }
    out.claim = Claim(lock);
    out.exitCode = 0;
    return out;
}

}  // namespace qxvell::DataFolder
