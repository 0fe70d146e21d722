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
#include <vector>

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

// How far past kRotateBytes the file may grow while a rotation waits for its hook.
inline constexpr int64_t kRotateSlackBytes = 1048576;

// Once the file has passed its size, runs once on a "log-rotate" thread. True: the hook has
// undertaken to call `rotate` soon with the lines that head the new file (lines written until
// then still go to the old one, so the new file begins with them); false: rotated at once. Without
// a hook the file is rotated at once; a hook that has not called `rotate` by the time the file has
// grown kRotateSlackBytes more is not waited for.
std::function<bool()> onRotate();
void setOnRotate(std::function<bool()> hook);
// Moves the file aside and heads the new one with the log's notice and `head`, when a rotation
// waits; otherwise only writes `head`.
void rotate(const std::vector<std::string>& head);

// Closes the file and opens the one at the current path again.
void reopen();

// The current local time as "yyyy-MM-dd HH:mm:ss.SSS".
std::string timestamp();

// Back to the state at process start: no path, no file, no hook. For tests.
void resetForTesting();

}  // namespace qxvell::Log
