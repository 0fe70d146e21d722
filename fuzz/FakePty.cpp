// Stands in for Pty.cpp in the fuzz build (see FakePty.h): the linker takes these definitions and
// never pulls the real ones from the tools library.
#include "FakePty.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <map>
#include <mutex>

// This file defines every member of Pty without the descriptor state the real one keeps, so clang
// would take those fields for unused here.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunused-private-field"
#include "QXVellCore/tools/Pty.h"
#pragma clang diagnostic pop

namespace qxvell {

namespace {

struct Shell {
    Bytes output;
    std::string input;
    bool ended = false;
};

std::mutex gLock;
fuzz::FakePty::Counts gCounts;
std::map<const Pty*, Shell> gShells;

}  // namespace

namespace fuzz::FakePty {

Counts counts() {
    std::lock_guard l(gLock);
    return gCounts;
}

size_t open() {
    std::lock_guard l(gLock);
    return gCounts.spawned - gCounts.closed;
}

}  // namespace fuzz::FakePty

std::string Pty::defaultShell() { return "/bin/bash"; }

std::shared_ptr<Pty> Pty::spawn(int64_t columns, int64_t, const std::string& shell) {
    if (columns == 999) return nullptr;
    const std::string path = shell.empty() ? defaultShell() : shell;
    std::shared_ptr<Pty> pty(new Pty(-1, -1, -1, path.substr(path.rfind('/') + 1)));
    std::lock_guard l(gLock);
    gCounts.spawned++;
    gShells[pty.get()] = Shell{};
    return pty;
}

Pty::Pty(int32_t pid, int master, int wake, std::string shellName)
    : pid(pid), shellName(std::move(shellName)), master_(master), wake_(wake) {}

Pty::~Pty() {
    close();
    std::lock_guard l(gLock);
    gShells.erase(this);
}

bool Pty::enter() { return true; }
void Pty::leave() {}
void Pty::releaseMasterLocked() {}
bool Pty::runningLocked() { return false; }
void Pty::finishClose() {}

std::optional<Bytes> Pty::read(size_t maxBytes, int64_t) {
    std::unique_lock l(gLock);
    if (closed_) return std::nullopt;
    Shell& shell = gShells[this];
    if (shell.output.empty()) {
        if (shell.ended) return std::nullopt;
        // A short wait keeps the pump from spinning; the fuzz input goes on meanwhile.
        l.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Bytes{};
    }
    const size_t n = std::min(maxBytes, shell.output.size());
    Bytes out(shell.output.begin(), shell.output.begin() + ptrdiff_t(n));
    shell.output.erase(shell.output.begin(), shell.output.begin() + ptrdiff_t(n));
    return out;
}

bool Pty::write(ByteView bytes) {
    std::lock_guard l(gLock);
    if (closed_) return false;
    gCounts.writes++;
    Shell& shell = gShells[this];
    shell.output.insert(shell.output.end(), bytes.begin(), bytes.end());
    shell.input.append(bytes.begin(), bytes.end());
    if (shell.input.find("exit") != std::string::npos) shell.ended = true;
    if (shell.input.size() > 64) shell.input.erase(0, shell.input.size() - 8);
    return true;
}

void Pty::resize(int64_t, int64_t) {
    std::lock_guard l(gLock);
    if (!closed_) gCounts.resizes++;
}

bool Pty::isClosed() {
    std::lock_guard l(gLock);
    return closed_;
}

bool Pty::isRunning() {
    std::lock_guard l(gLock);
    return !closed_ && !gShells[this].ended;
}

int Pty::exitCode() {
    std::lock_guard l(gLock);
    return gShells[this].ended ? 0 : -1;
}

void Pty::close() {
    std::lock_guard l(gLock);
    if (closed_) return;
    closed_ = true;
    gCounts.closed++;
}

}  // namespace qxvell
