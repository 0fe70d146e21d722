#include "QXVell/input/ForegroundApp.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <cstring>
#include <fstream>

#include "QXVell/capture/X11Connection.h"
#include "QXVell/catalog/DesktopEntry.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/LogText.h"

namespace qxvell {

namespace Foreground {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 14> kGameTitles = {
    "wow",       "world of warcraft", "league of legends", "dota2",           "cs2", "csgo_osx64",     "minecraft",
    "hearthstone", "starcraft ii",    "diablo iv",         "baldur's gate 3", "bg3", "genshin impact", "valorant"};

constexpr int64_t kPidMax = 4194304;            // the kernel's largest process id
constexpr std::uintmax_t kEntryMaxBytes = 65536;  // larger files are no desktop entries
constexpr int kEntryDepth = 3;                  // vendor folders under applications/

bool sameLetters(std::string_view a, std::string_view b) { return !a.empty() && lowerAscii(a) == lowerAscii(b); }

std::optional<std::string> readSmallFile(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > kEntryMaxBytes || ec) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(kEntryMaxBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

}  // namespace

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<WmClass> parseWmClass(std::string_view raw) {
    const size_t end = raw.find('\0');
    WmClass wm;
    wm.instance = std::string(raw.substr(0, end));
    if (end != std::string_view::npos) {
        const std::string_view rest = raw.substr(end + 1);
        wm.cls = std::string(rest.substr(0, rest.find('\0')));
    }
    if (wm.instance.empty()) return std::nullopt;
    return wm;
}

std::optional<int64_t> parsePid(int format, const long* items, unsigned long count) {
    if (format != 32 || !items || count < 1) return std::nullopt;
    // Xlib hands 32-bit items as longs, the high half copied from bit 31.
    const int64_t pid = static_cast<int64_t>(static_cast<uint32_t>(items[0]));
    if (pid < 1 || pid > kPidMax) return std::nullopt;
    return pid;
}

std::string exePath(std::string_view link) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (link.size() > kDeleted.size() && link.substr(link.size() - kDeleted.size()) == kDeleted)
        link.remove_suffix(kDeleted.size());
    return std::string(link);
}

std::string exeName(std::string_view path) {
    const size_t slash = path.rfind('/');
    return lowerAscii(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool isGameTitle(std::string_view lowerName) {
    return std::find(kGameTitles.begin(), kGameTitles.end(), lowerName) != kGameTitles.end();
}

JSON::Value document(const std::string& exe, const std::string& cls, bool game) {
    return JSON::Value::object({{"exe", Log::printable(exe)}, {"cls", Log::printable(cls)}, {"game", game}});
}

bool entrySaysGame(std::string_view entryText, const std::string& exePath, const std::string& exe,
                   const WmClass& wm) {
    const auto traits = DesktopEntry::traits(entryText);
    if (!traits) return false;
    const bool byClass = sameLetters(traits->startupWMClass, wm.cls) || sameLetters(traits->startupWMClass, wm.instance);
    const bool byProgram =
        !traits->program.empty() && ((!exePath.empty() && traits->program == exePath) ||
                                     (!exe.empty() && exeName(traits->program) == exe));
    if (!byClass && !byProgram) return false;
    return std::find(traits->categories.begin(), traits->categories.end(), "Game") != traits->categories.end();
}

GameRule::GameRule(std::vector<std::string> dataDirs) : dataDirs_(std::move(dataDirs)) {}

bool GameRule::isGame(const std::string& exePath, const std::string& exe, const WmClass& wm) {
    const std::string key = exePath.empty() ? exe : exePath;
    if (key.empty()) return false;
    if (auto known = cache_.withLock([&](auto& cache) -> std::optional<bool> {
            const auto found = cache.find(key);
            if (found == cache.end()) return std::nullopt;
            return found->second;
        })) {
        return *known;
    }
    // Decided outside the lock: reading the desktop entries takes a moment.
    const bool game = decide(exePath, exe, wm);
    cache_.withLock([&](auto& cache) { cache.emplace(key, game); });
    return game;
}

bool GameRule::decide(const std::string& exePath, const std::string& exe, const WmClass& wm) {
    if (lowerAscii(exePath).find("/steamapps/common/") != std::string::npos) return true;
    const auto dirs = dataDirs_.empty() ? DesktopEntry::dataDirs() : dataDirs_;
    for (const auto& dir : dirs) {
        std::error_code ec;
        fs::recursive_directory_iterator it(fs::path(dir) / "applications", ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            if (it.depth() >= kEntryDepth) it.disable_recursion_pending();
            if (it->path().extension() != ".desktop") continue;
            const auto text = readSmallFile(it->path());
            if (text && entrySaysGame(*text, exePath, exe, wm)) return true;
        }
    }
    return isGameTitle(exe) || isGameTitle(lowerAscii(wm.cls)) || isGameTitle(lowerAscii(wm.instance));
}

}  // namespace Foreground

namespace {

constexpr int kWaitMs = 1000;      // the longest wait before the stop flag is looked at again
constexpr int64_t kReopenMs = 2000;  // after the server went away
constexpr long kMaxPropertyLongs = 1024;

struct Property {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned char* data = nullptr;
    ~Property() {
        if (data) XFree(data);
    }
};

bool readProperty(Display* d, Window w, Atom name, Atom type, Property& out) {
    unsigned long after = 0;
    const int status =
        XGetWindowProperty(d, w, name, 0, kMaxPropertyLongs, False, type, &out.type, &out.format, &out.count, &after,
                           &out.data);
    X11Connection::takeError();
    return status == Success && out.data && out.type != None;
}

std::string hostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

std::string readLink(const std::string& path) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(path, ec);
    return ec ? std::string() : target.string();
}

}  // namespace

std::unique_ptr<ForegroundWatcher> ForegroundWatcher::start(Options options) {
    std::unique_ptr<ForegroundWatcher> watcher(new ForegroundWatcher(std::move(options)));
    watcher->conn_ = X11Connection::open(watcher->options_.displayName);
    watcher->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!watcher->conn_ || watcher->wake_ < 0) return nullptr;
    watcher->thread_ = NamedThread("foreground", [w = watcher.get()] { w->run(); });
    if (!watcher->thread_.joinable()) return nullptr;
    return watcher;
}

ForegroundWatcher::ForegroundWatcher(Options options)
    : options_(std::move(options)), games_(options_.dataDirs), document_(Foreground::document("", "", false)) {}

ForegroundWatcher::~ForegroundWatcher() {
    stop_ = true;
    if (wake_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
    }
    thread_.join();
    conn_.reset();
    if (wake_ >= 0) close(wake_);
}

void ForegroundWatcher::run() {
    int64_t reopenAt = 0;
    bool fresh = true;
    while (!stop_) {
        if (conn_ && conn_->lost()) {
            conn_.reset();
            reopenAt = Clock::ms() + kReopenMs;
        }
        if (!conn_ && Clock::ms() >= reopenAt) {
            conn_ = X11Connection::open(options_.displayName);
            fresh = true;
            if (!conn_) reopenAt = Clock::ms() + kReopenMs;
        }
        if (conn_ && fresh) {
            Display* d = conn_->display();
            XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask);
            refresh(*conn_);
            fresh = false;
        }
        pollfd fds[2] = {{wake_, POLLIN, 0}, {conn_ ? ConnectionNumber(conn_->display()) : -1, POLLIN, 0}};
        if (poll(fds, 2, kWaitMs) < 0 || stop_ || !conn_) continue;
        Display* d = conn_->display();
        const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
        bool changed = false;
        while (!conn_->lost() && XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            changed = changed || (event.type == PropertyNotify && event.xproperty.atom == active);
        }
        if (changed) refresh(*conn_);
    }
}

void ForegroundWatcher::refresh(X11Connection& conn) {
    Display* d = conn.display();
    Window window = None;
    {
        Property p;
        if (readProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, p) &&
            p.format == 32 && p.count >= 1)
            window = static_cast<Window>(reinterpret_cast<unsigned long*>(p.data)[0]);
    }
    if (window == None) {
        document_.set(Foreground::document("", "", false));
        return;
    }
    std::optional<Foreground::WmClass> wm;
    {
        Property p;
        if (readProperty(d, window, XA_WM_CLASS, XA_STRING, p) && p.format == 8)
            wm = Foreground::parseWmClass(std::string_view(reinterpret_cast<const char*>(p.data), p.count));
    }
    std::optional<int64_t> pid;
    {
        Property p;
        if (readProperty(d, window, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, p))
            pid = Foreground::parsePid(p.format, reinterpret_cast<const long*>(p.data), p.count);
    }
    // A process id means something only on the machine the client runs on.
    if (Property p; pid && readProperty(d, window, XA_WM_CLIENT_MACHINE, XA_STRING, p) && p.format == 8) {
        const std::string machine(reinterpret_cast<const char*>(p.data), strnlen(reinterpret_cast<const char*>(p.data), p.count));
        if (machine != hostName()) pid.reset();
    }
    const std::string path =
        pid ? Foreground::exePath(readLink(options_.procRoot + "/" + std::to_string(*pid) + "/exe")) : std::string();
    const Foreground::WmClass names = wm.value_or(Foreground::WmClass{});
    const std::string exe = path.empty() ? Foreground::lowerAscii(names.instance) : Foreground::exeName(path);
    document_.set(Foreground::document(exe, names.cls, games_.isGame(path, exe, names)));
}

}  // namespace qxvell
