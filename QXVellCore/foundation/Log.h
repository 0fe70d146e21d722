#pragma once
// The program log: one line per call, to standard error and (once a path is set) to a file that
// is rotated to "<path>.old" when it grows past 4 MiB.
//
// A line is "yyyy-MM-dd HH:mm:ss.SSS", a blank, the caller's text and a line feed. Texts are
// Chinese and begin with a bracketed area tag, e.g. Log::write("[会合] 已连接").
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qxvell::Log {

// The size past which the file is rotated; a file of exactly this size is kept.
inline constexpr int64_t kRotateBytes = 4194304;

// Writes one line. Never fails, callable from any thread.
void write(std::string_view text);

// The log file; empty (standard error only) until the host service sets it.
std::string path();
// Stores the path and opens the file at it (created when missing, appended to), so that it is
// open, or absent, when this returns.
void setPath(std::string path);

// Runs once on a "log-rotate" thread after each rotation.
std::function<void()> onRotate();
void setOnRotate(std::function<void()> hook);

// Closes the file and opens the one at the current path again.
void reopen();

// The current local time as "yyyy-MM-dd HH:mm:ss.SSS".
std::string timestamp();

// Back to the state at process start: no path, no file, no hook. For tests.
void resetForTesting();

}  // namespace qxvell::Log
