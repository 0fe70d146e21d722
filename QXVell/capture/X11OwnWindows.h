#pragma once
// Where this program's own windows lie on the X screen, as one grab thread's connection sees them,
// so that a viewer never sees them: a window of ours shows pairing codes, settings and the
// viewer's own picture, and could be clicked from afar.
//
// A window is ours when it is a viewable top-level window (a child of the root; a window
// manager's frame counts as the window it holds) that carries this process's id in _NET_WM_PID,
// itself or one of its inner windows. Its rectangle is the whole top-level window, border and
// frame included, less the parts that other opaque windows stacked above it cover.
//
// The answer is read from the server again only after a change of the root's children (created,
// gone, mapped, moved, restacked, reparented), which the object learns from the connection's
// events; which windows are ours is remembered per window until it is mapped or reparented anew.
//
// Use: on the thread that owns the connection.
//   X11OwnWindows own(display, getpid());
//   own.watch();                       // again after anything else set the root's event mask
//   per event of the connection: own.handleEvent(event);
//   before (and after) each picture: own.rects();
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "QXVellCore/host/PlatformTypes.h"

typedef union _XEvent XEvent;
typedef struct _XDisplay Display;

namespace qxvell {

class X11OwnWindows {
public:
    X11OwnWindows(Display* display, uint32_t pid);

    // Adds structure events of the root's children to this connection's root event mask, keeping
    // what it selected already.
    void watch();
    // Top-level windows never counted as ours nor as covering (the privacy cover's windows, which
    // the picture leaves out).
    void setIgnored(std::set<uint32_t> ids);
    // Takes one event of the connection; others are ignored.
    void handleEvent(const XEvent& event);
    // Whether the root's children changed since the last answer.
    bool changed() const { return dirty_; }
    // The parts of our windows that can be seen, in root pixels, read anew when changed.
    const std::vector<MaskPixels>& rects();

    // The parts of `rect` outside every cover (pieces narrower or lower than 1 pixel dropped).
    // Past `maxPieces` pieces the rest of the covers are not taken away: more is hidden, never
    // less.
    static std::vector<MaskPixels> visibleParts(const MaskPixels& rect, const std::vector<MaskPixels>& covers,
                                                size_t maxPieces = 256);

private:
    bool isOwn(unsigned long window, int depth);
    void refresh();

    Display* display_;
    const uint32_t pid_;
    unsigned long root_ = 0;
    unsigned long pidAtom_ = 0;
    std::set<uint32_t> ignored_;
    std::map<unsigned long, bool> known_;  // top-level window: ours or not
    std::vector<MaskPixels> rects_;
    bool dirty_ = true;
};

}  // namespace qxvell
