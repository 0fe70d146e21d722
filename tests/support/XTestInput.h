#pragma once
// A person's hands on a test's X display: the pointer, its buttons and the keyboard, sent through
// the X server's test extension so that every program sees them as real input.
#include <memory>
#include <string>

typedef struct _XDisplay Display;

namespace qxvell::test {

class XTestInput {
public:
    // None when the display cannot be opened or has no test extension.
    static std::unique_ptr<XTestInput> open(const std::string& display);
    ~XTestInput();
    XTestInput(const XTestInput&) = delete;
    XTestInput& operator=(const XTestInput&) = delete;

    void move(int x, int y);
    // The device moving by that much, as a mouse does (not a jump to a position).
    void moveBy(int dx, int dy);
    // Button 1 is the left one.
    void button(unsigned button, bool down);
    void click(int x, int y, unsigned button = 1);
    // A key by its X name ("Return", "a", "Control_L"), pressed or released.
    bool key(const std::string& name, bool down);
    // A chord such as Ctrl+L: the modifier held around the key.
    bool chord(const std::string& modifier, const std::string& name);
    // Printable ASCII typed key by key (Shift where the layout needs it); false on a character the
    // keyboard has no key for.
    bool type(const std::string& text);
    // Gives the window the keyboard focus and raises it, as a click on its frame would; false when
    // the focus is not in it (or a window inside it) by the deadline.
    bool focus(unsigned long window, int timeoutMs = 10000);
    // Waits until the server has handled everything sent.
    void sync();
    // Switches the server's key repeat off (for every client of the display): on a loaded machine
    // the release of a typed key may come late enough for the server to repeat it.
    void noRepeat();

private:
    XTestInput() = default;
    bool keysym(unsigned long sym, bool down);
    Display* display_ = nullptr;
};

}  // namespace qxvell::test
