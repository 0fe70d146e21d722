#pragma once
// What heads a new log file after a rotation. The program's device report belongs at the top of
// each file, but gathering it takes a while, during which other threads log on: the rotation waits
// for it instead, and the lines written meanwhile still go to the full file.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qxvell::Log {

// How far past kRotateBytes the file may grow while a rotation waits for its head.
inline constexpr int64_t kRotateSlackBytes = 1048576;

// Once the file has passed its size, runs once on the thread whose line passed it, outside the
// log's lock, and must return at once. True: it has undertaken to call `rotate` soon (from another
// thread) with the lines that head the new file; false: the file is rotated at once.
// Without one the file is rotated at once. One that has not called `rotate` by the time the file
// has grown kRotateSlackBytes more is not waited for.
void setRotationHead(std::function<bool()> hook);
// Moves the file aside and heads the new one with the log's notice and `head`, when a rotation
// waits; otherwise only writes `head`. The rotation hook (Log::setOnRotate) runs after it.
void rotate(const std::vector<std::string>& head);

}  // namespace qxvell::Log
