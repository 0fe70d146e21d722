#pragma once
// The threads of this process by name, as the kernel shows them (at most 15 bytes), for checks
// that no thread outlives what it serves.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>

namespace qxvell::test {

// How many threads of this process carry a name `match` accepts.
inline size_t countThreads(const std::function<bool(const std::string&)>& match) {
    size_t count = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && match(name)) ++count;
    }
    return count;
}

inline size_t threadsNamed(const std::string& name) {
    return countThreads([&](const std::string& each) { return each == name; });
}

// Whether a thread whose name begins with `prefix` sits in a poll without a time limit, as Xlib
// waits for a reply that a stopped server never sends.
inline bool threadPollsWithoutLimit(const std::string& prefix) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name.rfind(prefix, 0) != 0) continue;
        std::ifstream syscall(task.path() / "syscall");
        std::string line;
        if (!std::getline(syscall, line)) continue;
        std::istringstream fields(line);
        long number = -1;
        std::string fds, count, limit;
        fields >> number >> fds >> count >> limit;
        // poll(fds, n, -1) (an int: the kernel may show it in 32 bits), or ppoll(fds, n, NULL, ...),
        // by their x86-64 numbers
        if ((number == 7 && (limit == "0xffffffff" || limit == "0xffffffffffffffff")) || (number == 271 && limit == "0x0"))
            return true;
    }
    return false;
}

}  // namespace qxvell::test
