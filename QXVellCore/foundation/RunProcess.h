#pragma once
// Runs one system program to its end and gives what it printed. No shell ever reads the
// arguments: the program gets them as they are, so outside text in an argument stays an argument.
#include <optional>
#include <string>
#include <vector>

namespace qxvell {

// Runs the program at `path` (absolute; no search of PATH) with `args` after its own name, standard
// input and standard error on /dev/null, no other descriptor of this process, the default signal
// dispositions and an empty signal mask, in a process group of its own. Gives its standard output
// as UTF-8 (invalid sequences become U+FFFD) once the program has ended within `limitSeconds`,
// whatever its exit status: all of it when the output ends within a second of the program, else
// what came until then (a descendant left running may hold the output open). None when it cannot start (at once),
// when the limit passes first (the group gets SIGTERM, then SIGKILL half a second later, and the
// program is reaped before this returns, or by a later call when even the kill has not ended it
// half a second on), or when it prints more than kRunProcessOutputCap bytes. Blocks the caller
// for at most the limit plus one second; any thread may call it.
std::optional<std::string> runProcess(const std::string& path, const std::vector<std::string>& args,
                                      double limitSeconds);

inline constexpr size_t kRunProcessOutputCap = 32u << 20;

}  // namespace qxvell
