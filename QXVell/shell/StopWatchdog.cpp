#include "QXVell/shell/StopWatchdog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>

#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"

namespace qxvell::StopWatchdog {

namespace {

int g_wake[2] = {-1, -1};
struct sigaction g_previous[2];
constexpr int kSignals[2] = {SIGTERM, SIGINT};

// Async-signal-safe: one byte to the watchdog, then whatever handled the signal before.
void onSignal(int signal, siginfo_t* info, void* context) {
    const int saved = errno;
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t n = ::write(g_wake[1], &byte, 1);
    errno = saved;
    for (int i = 0; i < 2; ++i) {
        if (kSignals[i] != signal) continue;
        const struct sigaction& before = g_previous[i];
        if (before.sa_flags & SA_SIGINFO) {
            if (before.sa_sigaction) before.sa_sigaction(signal, info, context);
        } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN && before.sa_handler) {
            before.sa_handler(signal);
        }
    }
}

// Readable once the orderly stop is over (`finished`); nothing ever reads it, so every waiting
// countdown sees it.
int g_done[2] = {-1, -1};
std::atomic<bool> g_finished{false};

void makeDonePipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(g_done, O_CLOEXEC) != 0) g_done[0] = g_done[1] = -1;
    });
}

// Waits out the deadline; true when the orderly stop finished first.
bool finishedWithin(int deadlineMs) {
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    for (;;) {
        if (g_finished.load()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count();
        if (left <= 0) return g_finished.load();
        pollfd done{g_done[0], POLLIN, 0};
        ::poll(&done, g_done[0] >= 0 ? 1 : 0, int(left));
    }
}

[[noreturn]] void forceEnd(const std::string& why, int deadlineMs) {
    Log::write("[界面] " + why + "，过了 " + std::to_string(deadlineMs / 1000) +
               " 秒还没退完（多半在等不回话的 X 显示），直接退出");
    _exit(kExitForced);
}

void countDown(int deadlineMs, const std::string& why) {
    makeDonePipe();
    startThread("stop-watchdog", [deadlineMs, why] {
        if (!finishedWithin(deadlineMs)) forceEnd(why, deadlineMs);
    });
}

}  // namespace

bool arm(int deadlineMs) {
    static std::once_flag once;
    static bool armed = false;
    std::call_once(once, [deadlineMs] {
        if (::pipe2(g_wake, O_CLOEXEC) != 0) return;
        makeDonePipe();
        // The watchdog waits before it installs anything, so a signal never finds it missing.
        const bool started = startThread("stop-watchdog", [deadlineMs] {
            char byte = 0;
            while (::read(g_wake[0], &byte, 1) < 0 && errno == EINTR) {
            }
            if (!finishedWithin(deadlineMs)) forceEnd(byte == SIGINT ? "收到 SIGINT" : "收到 SIGTERM", deadlineMs);
        });
        if (!started) return;
        for (int i = 0; i < 2; ++i) {
            struct sigaction action {};
            action.sa_sigaction = onSignal;
            action.sa_flags = SA_SIGINFO | SA_RESTART;
            sigemptyset(&action.sa_mask);
            ::sigaction(kSignals[i], &action, &g_previous[i]);
        }
        armed = true;
    });
    return armed;
}

void stopping(int deadlineMs) { countDown(deadlineMs, "开始退出"); }

void finished() {
    makeDonePipe();
    g_finished = true;
    if (g_done[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(g_done[1], &byte, 1);
    }
}

}  // namespace qxvell::StopWatchdog
