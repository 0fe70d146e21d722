#pragma once
// A private X server for tests: Xvfb on a display number it picks itself, split into RandR
// monitors, and a client that paints the root window and moves the pointer.
#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

typedef struct _XDisplay Display;

namespace qxvell::test {

// 0xRRGGBB as a pixel of the display's default visual.
unsigned long pixelOf(Display* display, unsigned long rgb);

class XvfbServer {
public:
    struct Monitor {
        std::string name;  // becomes the monitor's name atom
        int x = 0, y = 0, width = 0, height = 0;
    };

    // One screen of that size and depth; none when Xvfb does not come up within 20 s. extraArgs go
    // to Xvfb after the others (e.g. "-extension", "MIT-SCREEN-SAVER" to go without one).
    static std::unique_ptr<XvfbServer> start(int width, int height, int depth = 24,
                                             const std::vector<std::string>& extraArgs = {});
    ~XvfbServer();

    const std::string& display() const { return display_; }
    // The server's process, for measuring what it spends; -1 once it ended.
    pid_t pid() const { return pid_; }
    // Replaces the screen's monitors: the first holds the screen's output and is primary.
    bool setMonitors(const std::vector<Monitor>& monitors);
    bool setMonitor(const Monitor& monitor, bool first);
    bool deleteMonitor(const std::string& name);
    // Switches every output off: its automatic monitor goes, the framebuffer stays.
    bool outputsOff();
    // The framebuffer within the size Xvfb started with (its maximum); outputs larger than the new
    // size must be off.
    bool setScreenSize(int width, int height);
    std::pair<int, int> screenSize();
    // Ends the server at once, as a crash would. Its display number stays taken while the helper
    // lives, so that a client still pointing at it never meets another server.
    void kill();
    // Closes the helper's own connection now, while the server answers, for a test that stops the
    // server and then kills it: closing waits for a stopped server. Painting needs it.
    void closeClient();

    // Painting on the root window (0xRRGGBB, made into the screen's pixel layout).
    void fill(int x, int y, int w, int h, unsigned long rgb);
    // What the screen shows at a root point as a person would see it (0xRRGGBB); 0xFFFFFFFF when it
    // cannot be read.
    unsigned long pixel(int x, int y);
    void setRootCursor(unsigned shape);  // a cursor-font shape, e.g. XC_hand2
    void warpPointer(int x, int y);
    void sync();

private:
    XvfbServer() = default;
    void end();
    pid_t pid_ = -1;
    int holder_ = -1;  // the display's socket name, held after kill
    std::string display_;
    Display* client_ = nullptr;
};

}  // namespace qxvell::test
