#include "QXVell/capture/X11Leftovers.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "QXVell/capture/X11Connection.h"
#include "QXVell/capture/X11VirtualDisplay.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/SerialQueue.h"

namespace qxvell {

namespace {

std::string displayName(const std::string& given) {
    if (!given.empty()) return given;
    const char* env = std::getenv("DISPLAY");
    return env ? env : "";
}

}  // namespace

std::optional<X11Leftovers::Record> X11Leftovers::read(const std::filesystem::path& path) {
    Bytes bytes;
    const uid_t self = ::geteuid();
    const auto status = FileIO::readRegular(path, Record::kMaxFileBytes, bytes, FileIO::Links::refuse,
                                            [self](const FileIO::FileFacts& f) {
                                                return f.owner == self && (f.mode & 022) == 0;
                                            });
    if (status != FileIO::ReadStatus::ok) {
        if (status != FileIO::ReadStatus::missing)
            Log::write("[被控] 上次留下的待恢复记录 " + path.filename().string() + " 不可信，不用它");
        return std::nullopt;
    }
    return Record::parse(bytes);
}

void X11Leftovers::restore(const std::filesystem::path& path, const std::string& display) {
    if (path.empty()) return;
    const auto record = read(path);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (!record || record->empty()) return;
    // Undone on the display the earlier run used, wherever this one runs.
    const std::string name = record->display.empty() ? displayName(display) : record->display;
    auto conn = X11Connection::open(name);
    if (!conn) {
        Log::write("[被控] 上次没正常退出，可它用的 X 显示（" + name + "）现在连不上，留下的改动顾不上了");
        return;
    }
    Display* d = conn->display();
    const Window root = DefaultRootWindow(d);
    std::vector<std::string> removed;
    int event = 0, error = 0;
    if (!record->monitors.empty() && XRRQueryExtension(d, &event, &error)) {
        int count = 0;
        XRRMonitorInfo* list = XRRGetMonitors(d, root, False, &count);
        for (const auto& monitor : record->monitors) {
            const Atom atom = XInternAtom(d, monitor.c_str(), True);
            if (atom == None) continue;
            bool listed = false;
            for (int i = 0; i < count; ++i) listed = listed || list[i].name == atom;
            if (!listed) continue;
            X11Connection::takeError();
            XRRDeleteMonitor(d, root, atom);
            XSync(d, False);
            if (X11Connection::takeError() == 0) removed.push_back(monitor);
        }
        if (list) XRRFreeMonitors(list);
    }
    // The keys were held for a viewer when the run was killed, and X keeps what a client pressed
    // after it went away: released first, then repeating again as before.
    char down[32] = {};
    XQueryKeymap(d, down);
    int testEvent = 0, testError = 0, testMajor = 0, testMinor = 0;
    const bool xtest = XTestQueryExtension(d, &testEvent, &testError, &testMajor, &testMinor);
    for (uint32_t code : record->repeatOff) {
        if (xtest && (down[code / 8] & (1 << (code % 8)))) XTestFakeKeyEvent(d, code, False, CurrentTime);
        XKeyboardControl control{};
        control.key = int(code);
        control.auto_repeat_mode = AutoRepeatModeOn;
        XChangeKeyboardControl(d, KBKey | KBAutoRepeatMode, &control);
    }
    // The keycodes were empty before that run typed on them, and clients type what they carry.
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(d, &minCode, &maxCode);
    for (uint32_t code : record->scratch) {
        if (int(code) < minCode || int(code) > maxCode) continue;
        if (xtest && (down[code / 8] & (1 << (code % 8)))) XTestFakeKeyEvent(d, code, False, CurrentTime);
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(d, int(code), 2, none, 1);
    }
    XSync(d, False);
    X11Connection::takeError();  // a keycode this server does not have
    for (const auto& monitor : removed) Log::write("[虚拟屏] 上次没正常退出，留下的虚拟屏 " + monitor + " 删掉了");
    if (!record->scratch.empty())
        Log::write("[被控] 上次没正常退出时有 " + std::to_string(record->scratch.size()) + " 个空键码还带着打字用的字符，已经清空");
    if (!record->repeatOff.empty())
        Log::write("[被控] 上次没正常退出时有 " + std::to_string(record->repeatOff.size()) +
                   " 个键还按着、关着自动重复，已经松开并恢复");
}

X11Leftovers::X11Leftovers(std::filesystem::path path, std::string display)
    : path_(std::move(path)), queue_(std::make_unique<SerialQueue>("qxvell.x11-undo")) {
    record_.display = displayName(display);
}

X11Leftovers::~X11Leftovers() {
    flush();
    queue_.reset();
}

void X11Leftovers::setMonitor(const std::optional<std::string>& name) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        record_.monitors.clear();
        if (name) record_.monitors.push_back(*name);
    }
    writeNow();
}

void X11Leftovers::setRepeatOff(const std::set<uint32_t>& codes) {
    std::lock_guard<std::mutex> guard(lock_);
    record_.repeatOff.assign(codes.begin(), codes.end());
    writeSoon();
}

void X11Leftovers::setScratch(const std::set<uint32_t>& codes) {
    std::lock_guard<std::mutex> guard(lock_);
    record_.scratch.assign(codes.begin(), codes.end());
    writeSoon();
}

void X11Leftovers::writeSoon() {
    if (queued_) return;
    queued_ = true;
    queue_->async([this] { writeNow(); });
}

void X11Leftovers::flush() {
    if (queue_) queue_->sync([] {});
}

void X11Leftovers::writeNow() {
    if (path_.empty()) return;
    std::lock_guard<std::mutex> writing(writeLock_);
    Record record;
    {
        std::lock_guard<std::mutex> guard(lock_);
        record = record_;
        queued_ = false;
    }
    if (record.empty()) {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
        return;
    }
    // A note that cannot be written only means a crash would not be repaired.
    FileIO::replace(path_, record.encode(), FileIO::kPrivateFile);
}

}  // namespace qxvell
