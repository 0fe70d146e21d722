#pragma once
// The application in front on an X display: the program behind the active window, its window
// class, and whether it is taken to be a game. Window properties, /proc links and desktop entries
// are other programs' bytes: every reader below takes whatever they hold.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Locked.h"
#include "QXVellCore/foundation/Thread.h"

namespace qxvell {

class X11Connection;

namespace Foreground {

struct WmClass {
    std::string instance;  // the first text of WM_CLASS
    std::string cls;       // the second; empty when missing
};

// WM_CLASS: two NUL-separated texts. None when the instance is empty.
std::optional<WmClass> parseWmClass(std::string_view raw);
// _NET_WM_PID: the first 32-bit item, when it is a possible process id.
std::optional<int64_t> parsePid(int format, const long* items, unsigned long count);
// The program a /proc/<pid>/exe link names: its target without the mark of a deleted file.
std::string exePath(std::string_view link);
// The lower-case last path component.
std::string exeName(std::string_view path);
std::string lowerAscii(std::string_view text);
// One of the well-known games, by lower-case name.
bool isGameTitle(std::string_view lowerName);
// {"exe", "cls", "game"} with both texts made printable.
JSON::Value document(const std::string& exe, const std::string& cls, bool game);

// Whether a desktop entry names this application (by StartupWMClass or its program) and files it
// under "Game".
bool entrySaysGame(std::string_view entryText, const std::string& exePath, const std::string& exe,
                   const WmClass& wm);

// The game decision, remembered per executable (its path, else its name); the cache only grows.
class GameRule {
public:
    // Empty: the base-directory rules, read at each look-up.
    explicit GameRule(std::vector<std::string> dataDirs = {});
    bool isGame(const std::string& exePath, const std::string& exe, const WmClass& wm);

private:
    bool decide(const std::string& exePath, const std::string& exe, const WmClass& wm);

    const std::vector<std::string> dataDirs_;
    Locked<std::map<std::string, bool>> cache_;
};

}  // namespace Foreground

// Follows _NET_ACTIVE_WINDOW on the root window of its own connection, on thread "foreground":
// the document changes as the window manager activates windows, without anybody asking.
class ForegroundWatcher {
public:
    struct Options {
        std::string displayName;            // empty: $DISPLAY
        std::vector<std::string> dataDirs;  // for the desktop entries; empty: the usual ones
        std::string procRoot = "/proc";
    };
    // None when the display cannot be opened or the thread cannot start.
    static std::unique_ptr<ForegroundWatcher> start(Options options);
    ~ForegroundWatcher();
    ForegroundWatcher(const ForegroundWatcher&) = delete;
    ForegroundWatcher& operator=(const ForegroundWatcher&) = delete;

    JSON::Value document() const { return document_.get(); }

private:
    explicit ForegroundWatcher(Options options);
    void run();
    void refresh(X11Connection& conn);

    const Options options_;
    Foreground::GameRule games_;
    Locked<JSON::Value> document_;
    std::unique_ptr<X11Connection> conn_;  // the thread's alone once it runs
    int wake_ = -1;                        // an eventfd that ends the wait
    std::atomic<bool> stop_{false};
    NamedThread thread_;
};

}  // namespace qxvell
