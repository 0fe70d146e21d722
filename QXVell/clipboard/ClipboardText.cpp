#include "QXVell/clipboard/ClipboardText.h"

#include "QXVell/clipboard/X11Clipboard.h"

namespace qxvell {

ClipboardText::ClipboardText(std::string displayName) : displayName_(std::move(displayName)) {}

ClipboardText::~ClipboardText() = default;

X11Clipboard* ClipboardText::clipboard() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!opened_) {
        opened_ = true;
        clipboard_ = X11Clipboard::open(displayName_);
    }
    return clipboard_.get();
}

bool ClipboardText::set(const std::string& text) {
    X11Clipboard* clip = clipboard();
    if (!clip) return false;
    clip->writeText(text);
    return true;
}

std::optional<std::string> ClipboardText::get() {
    X11Clipboard* clip = clipboard();
    return clip ? clip->readText() : std::nullopt;
}

}  // namespace qxvell
