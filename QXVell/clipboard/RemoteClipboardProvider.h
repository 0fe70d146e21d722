#pragma once
// The data behind a promised clipboard: the other device's content, fetched by the first request
// of any program and kept for every later one, so that it crosses the link at most once per
// promise. Used by the clipboard's own thread only, so it has no lock.
#include <functional>
#include <optional>

#include "QXVellCore/host/PlatformTypes.h"

namespace qxvell {

class RemoteClipboardProvider {
public:
    explicit RemoteClipboardProvider(std::function<ClipContent()> read) : read_(std::move(read)) {}
    RemoteClipboardProvider(const RemoteClipboardProvider&) = delete;
    RemoteClipboardProvider& operator=(const RemoteClipboardProvider&) = delete;

    // The content for a request: the first one calls `read` (which may block up to its own
    // deadline), later ones get what it gave. None once a fetch gave nothing: that is reported
    // once through onReadFailure, and nothing is fetched again.
    const ClipContent* content();

    bool failed() const { return failed_; }
    const std::optional<ClipContent>& cached() const { return cached_; }
    // Set by the owner after construction.
    std::function<void()> onReadFailure;

private:
    const std::function<ClipContent()> read_;
    std::optional<ClipContent> cached_;
    bool failed_ = false;
};

}  // namespace qxvell
