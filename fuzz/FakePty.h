#pragma once
// The fuzz build's pseudo-terminal: no process is started. A "shell" echoes what is written to
// it, ends by itself with code 0 once its input holds "exit", and cannot be started at all for
// a window of 999 columns. Every call is counted.
#include <cstddef>

namespace qxvell::fuzz::FakePty {

struct Counts {
    size_t spawned = 0;
    size_t closed = 0;  // Pty objects closed at least once
    size_t writes = 0;
    size_t resizes = 0;
};

Counts counts();
// Shells spawned and not closed yet.
size_t open();

}  // namespace qxvell::fuzz::FakePty
