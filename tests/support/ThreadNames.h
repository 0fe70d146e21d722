#pragma once
// The threads of this process by name, as the kernel shows them (at most 15 bytes), for checks
// that no thread outlives what it serves.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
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

}  // namespace qxvell::test
