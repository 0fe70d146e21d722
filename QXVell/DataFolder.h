#pragma once
// The program's data folder: where it lies, whether it may be trusted, and the claim that keeps a
// second copy of the program away from it.
#include <filesystem>
#include <string>

namespace qxvell::DataFolder {

// Exit statuses of a start that did not get its data folder.
inline constexpr int kExitUntrusted = 3;       // not the user's own, or writable by others
inline constexpr int kExitAlreadyRunning = 4;  // another copy holds the folder

// $HOME, or the home folder of the user in the password database when HOME is unset or empty.
std::filesystem::path home();

// The folder held open and locked for the life of the process; released when it goes away.
class Claim {
public:
    Claim() = default;
    explicit Claim(int fd) : fd_(fd) {}
    ~Claim();
    Claim(Claim&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct Outcome {
    Claim claim;      // held when the folder may be used
    int exitCode = 0; // otherwise, the status to end with
};

// Creates the folder owner-only when it is missing. Refuses (with a log line, which reaches
// standard error) a folder owned by another user or writable by group or others: whoever can
// write there can plant settings the program would obey. An own folder readable by others is
// made owner-only. Then takes an advisory lock on "qxvell.lock" (owner-only) in it; a folder
// another copy already holds is refused as well.
Outcome claim(const std::filesystem::path& folder);

}  // namespace qxvell::DataFolder
