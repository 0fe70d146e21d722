// A plain X client for the foreground tests: one window with the WM_CLASS it is given, and its
// process id in _NET_WM_PID unless told not to. It writes the window's id on descriptor 3 once the
// window is mapped and lives until it is ended.
//   qxvell-foreground-client <title> <instance> <class> [nopid]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 320, 200, 0, 0, 0xffffff);
    XStoreName(d, w, argv[1]);
    XClassHint hint;
    hint.res_name = argv[2];
    hint.res_class = argv[3];
    XSetClassHint(d, w, &hint);
    if (argc < 5 || std::strcmp(argv[4], "nopid") != 0) {
        const long pid = getpid();
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
    }
    XSelectInput(d, w, StructureNotifyMask);
    XMapWindow(d, w);
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == MapNotify) {
            const std::string line = std::to_string(w) + "\n";
            if (write(3, line.data(), line.size()) < 0) return 1;
        }
    }
}
