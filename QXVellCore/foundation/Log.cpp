#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/LogRotation.h"
#include "QXVellCore/foundation/LogText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "QXVellCore/foundation/Thread.h"

namespace qxvell::Log {

namespace {

struct State {
    std::mutex lock;
    std::string path;
    int fd = -1;
    int64_t byteCount = 0;
    std::function<void()> onRotate;
    std::function<bool()> head;
    bool rotationPending = false;  // the head hook will finish it with the new file's first lines
};

// Created on first use and never destroyed: threads may still log while the process exits.
State& state() {
    alignas(State) static unsigned char storage[sizeof(State)];
    static State* s = new (storage) State();
    return *s;
}

// Writes all of the bytes unless the descriptor fails; returns how many were written.
size_t writeAll(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    return done;
}

void reopenLocked(State& s) {
    if (s.fd >= 0) {
        ::close(s.fd);
        s.fd = -1;
    }
    s.byteCount = 0;
    if (s.path.empty()) return;
    int fd = ::open(s.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    // A log left readable by others by an earlier version is made owner-only as well.
    if (known && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
    s.byteCount = known ? int64_t(st.st_size) : 0;
    s.fd = fd;
}

// The length of the valid UTF-8 sequence at `at`, or 0 (overlong forms, surrogates and code
// points past U+10FFFF are not valid).
size_t utf8Length(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return at + i < text.size() ? uint8_t(text[at + i]) : uint8_t(0); };
    const uint8_t lead = byte(0);
    const auto tail = [&](size_t i) { return (byte(i) & 0xC0) == 0x80; };
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return tail(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const uint8_t second = byte(1);
        if (lead == 0xE0 && second < 0xA0) return 0;
        if (lead == 0xED && second > 0x9F) return 0;
        return tail(1) && tail(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const uint8_t second = byte(1);
        if (lead == 0xF0 && second < 0x90) return 0;
        if (lead == 0xF4 && second > 0x8F) return 0;
        return tail(1) && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8Length(text, at);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++at;
            continue;
        }
        const std::string_view piece = text.substr(at, length);
        const uint8_t lead = uint8_t(piece[0]);
        const bool c0 = length == 1 && (lead < 0x20 || lead == 0x7F);
        const bool c1 = length == 2 && lead == 0xC2 && uint8_t(piece[1]) < 0xA0;
        const bool separator = piece == "\u2028" || piece == "\u2029";
        if (c0 || c1 || separator) {
            out += ' ';
        } else {
            out += piece;
        }
        at += length;
    }
    return out;
}

std::string timestamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    time_t seconds = time_t(ms / 1000);
    int millis = int(ms % 1000);
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    struct tm local {};
    localtime_r(&seconds, &local);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
    return buf;
}

namespace {

// Moves the file aside, opens a new one and heads it with the notice and `head` (lines of text);
// the rotation hook to run afterwards.
std::function<void()> rotateLocked(State& s, const std::string& stamp, const std::vector<std::string>& head) {
    s.rotationPending = false;
    const std::string old = s.path + ".old";
    ::unlink(old.c_str());
    ::rename(s.path.c_str(), old.c_str());
    reopenLocked(s);
    if (s.fd >= 0) {
        std::string top = stamp + " [日志] 主日志超过 " + std::to_string(kRotateBytes / 1048576) + " MB" +
                          "，前面的挪到了 " + std::filesystem::path(old).filename().string() + "\n";
        for (const auto& line : head) top += stamp + " " + printable(line) + "\n";
        s.byteCount += int64_t(writeAll(s.fd, top));
    }
    return s.onRotate;
}

void runHook(std::function<void()> hook) {
    if (hook) startThread("log-rotate", std::move(hook));
}

}  // namespace

void write(std::string_view text) {
    const std::string stamp = timestamp();
    const std::string clean = printable(text);
    std::string line;
    line.reserve(stamp.size() + clean.size() + 2);
    line += stamp;
    line += ' ';
    line += clean;
    line += '\n';

    writeAll(STDERR_FILENO, line);

    State& s = state();
    std::function<bool()> head;
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.fd < 0) return;
        s.byteCount += int64_t(writeAll(s.fd, line));
        if (s.byteCount <= kRotateBytes) return;
        if (s.rotationPending) {
            // A head that does not come in time: the file is not let grow on without bound.
            if (s.byteCount > kRotateBytes + kRotateSlackBytes) hook = rotateLocked(s, stamp, {});
        } else if (!s.head) {
            hook = rotateLocked(s, stamp, {});
        } else {
            s.rotationPending = true;
            head = s.head;
        }
    }
    runHook(std::move(hook));
    // The head is only asked whether it will come (it is gathered elsewhere); lines written
    // meanwhile still go to the full file.
    if (head && !head()) rotate({});
}

void rotate(const std::vector<std::string>& head) {
    const std::string stamp = timestamp();
    State& s = state();
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.fd < 0) return;
        if (s.rotationPending) {
            hook = rotateLocked(s, stamp, head);
        } else {
            // Rotated already (the head was late): the lines go where the file is now.
            std::string block;
            for (const auto& line : head) block += stamp + " " + printable(line) + "\n";
            s.byteCount += int64_t(writeAll(s.fd, block));
        }
    }
    runHook(std::move(hook));
}

void setRotationHead(std::function<bool()> hook) {
    State& s = state();
    std::function<bool()> previous;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        previous = std::exchange(s.head, std::move(hook));
    }
}

std::string path() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.path;
}

void setPath(std::string path) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.path = std::move(path);
    reopenLocked(s);
}

std::function<void()> onRotate() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.onRotate;
}

void setOnRotate(std::function<void()> hook) {
    State& s = state();
    std::function<void()> previous;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        previous = std::exchange(s.onRotate, std::move(hook));
    }
    // `previous` is released here, outside the lock: its captures may log on destruction.
}

void reopen() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    reopenLocked(s);
}

void resetForTesting() {
    State& s = state();
    std::function<void()> previous;
    std::function<bool()> head;
    std::lock_guard<std::mutex> guard(s.lock);
    s.rotationPending = false;
    s.path.clear();
    reopenLocked(s);
    previous = std::exchange(s.onRotate, nullptr);
    head = std::exchange(s.head, nullptr);
}

}  // namespace qxvell::Log
