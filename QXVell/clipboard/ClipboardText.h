#pragma once
// The text clipboard of one X display for a caller without the toolkit (the agent platform, which
// hands a controller's text to the programs of this machine). It opens the display's clipboard on
// first use and keeps it, so that what it set stays on offer until another program copies.
// Any thread.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qxvell {

class X11Clipboard;

class ClipboardText {
public:
    // An empty name means $DISPLAY.
    explicit ClipboardText(std::string displayName);
    ~ClipboardText();
    ClipboardText(const ClipboardText&) = delete;
    ClipboardText& operator=(const ClipboardText&) = delete;

    // False when the display's clipboard cannot be opened.
    bool set(const std::string& text);
    // The clipboard's text; none when it holds none or cannot be opened.
    std::optional<std::string> get();

private:
    X11Clipboard* clipboard();

    const std::string displayName_;
    std::mutex lock_;
    std::unique_ptr<X11Clipboard> clipboard_;  // under lock_
    bool opened_ = false;                      // under lock_: tried once
};

}  // namespace qxvell
