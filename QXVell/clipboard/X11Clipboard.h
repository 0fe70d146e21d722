#pragma once
// The CLIPBOARD selection of an X display, on a connection and a thread ("clipboard") of its own,
// so that no caller ever waits on the toolkit's main loop and the main loop never waits here.
//
// All X work happens on that thread. Writes and promises return at once: the content is kept for
// the thread to serve, and the change count moves before they return, so a caller that reads it
// right after sees its own change. Reads hand a conversion to the thread and wait for it; the
// wait ends 2 s after the last sign of progress (the owner's answer, each piece of an incremental
// transfer). Content from other programs is capped at 64 MiB.
//
// A promised clipboard announces its targets without data; the first program that asks for one
// of them makes the thread call the fetch (which blocks it up to the fetch's own deadline), and
// every later request is served from what it gave.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/host/PlatformTypes.h"

namespace qxvell {

class X11Clipboard {
public:
    using Fetch = std::function<ClipContent()>;
    // Asks the owner of the promise whether to put it back, through `redeclare`; true when it did.
    using Reinstall = std::function<bool(const std::function<void()>& redeclare)>;

    static constexpr int64_t kConvertMs = 2000;        // without progress, a read gives up
    static constexpr int64_t kRequestorGoneMs = 5000;  // without progress, a transfer out is dropped
    static constexpr int64_t kReofferMs = 100;         // after a failed fetch
    static constexpr int64_t kMaxPromisedFiles = 2000;

    // None when the display cannot be opened, lacks the selection-watch extension or the thread
    // cannot start. An empty name means $DISPLAY.
    static std::unique_ptr<X11Clipboard> open(const std::string& displayName);
    // Ends the thread; a fetch it is running ends at its own deadline first.
    ~X11Clipboard();
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    // Bumped by every change of the clipboard's owner, ours included.
    int64_t changeCount() const { return changeCount_.load(); }

    // UTF8_STRING, else text/plain;charset=utf-8, else STRING read as Latin-1.
    std::optional<std::string> readText();
    // The kind from the offered targets, files (one empty path for each URI of the list, at least
    // one) before text before an image; none for an empty clipboard; nothing when the owner does
    // not list its targets.
    std::optional<ClipContent> kinds();
    // PNG of at least 8 bytes as it is, else BMP or TIFF made into PNG.
    std::optional<Bytes> readImage();
    // The local paths of text/uri-list.
    std::vector<std::string> readFiles();

    void writeText(const std::string& text);
    // As image/png, and image/bmp when the picture can be read.
    void writeImage(const Bytes& png);
    // As text/uri-list and x-special/gnome-copied-files; when the clipboard cannot be taken,
    // "[剪贴板] 文件没写进剪贴板" is logged.
    void writeFiles(const std::vector<std::string>& paths);
    // kind ≤ 0 empties the clipboard and drops the promise; 1 text, 2 image, 3 files (count
    // clamped to 1..2000, all in one list). Nothing is fetched here. After a failed fetch, 0.1 s
    // later and only while this promise is still the current one, `reinstall` is asked to put it back.
    void offerPromised(int kind, int64_t count, Fetch fetch, Reinstall reinstall);

    struct Impl;

private:
    X11Clipboard() = default;
    std::atomic<int64_t> changeCount_{0};
    std::unique_ptr<Impl> impl_;
};

}  // namespace qxvell
