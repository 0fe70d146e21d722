// What an open costs now that the server is met on a thread of its own, beside a bare XOpenDisplay
// in the same run, alternating in blocks: on a private Xvfb that answers (open and close), and on
// a display with no server (the failure a reconnect loop meets while the server is gone). Wall
// time per call, and the process's CPU time per call (every thread's).
#include <X11/Xlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "NsPerCall.h"
#include "QXVell/capture/X11Connection.h"
#include "support/XvfbServer.h"

namespace {

using namespace qxvell;
using bench::nsPerCall;

constexpr int kBlocks = 10, kCalls = 50;

double cpuNs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e9 +
            static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e3);
}

struct Side {
    double wall = 0, cpu = 0;  // ns per call
};

template <typename Body>
void add(Side& side, Body&& body) {
    const double cpu = cpuNs();
    side.wall += nsPerCall(kCalls, body) / kBlocks;
    side.cpu += (cpuNs() - cpu) / kCalls / kBlocks;
}

void measure(const char* what, const std::string& name) {
    Side bare, ours;
    for (int block = 0; block < kBlocks; ++block) {
        add(bare, [&](int) {
            if (Display* d = XOpenDisplay(name.c_str())) XCloseDisplay(d);
        });
        add(ours, [&](int) { X11Connection::open(name); });
    }
    std::printf("%s: XOpenDisplay %.1f us/call (CPU %.1f us), X11Connection::open %.1f us/call (CPU %.1f us); "
                "ratio wall %.2f, CPU %.2f\n",
                what, bare.wall / 1e3, bare.cpu / 1e3, ours.wall / 1e3, ours.cpu / 1e3, ours.wall / bare.wall,
                ours.cpu / bare.cpu);
}

}  // namespace

int main() {
    auto server = test::XvfbServer::start(640, 480);
    if (!server) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    // Both sides share Xlib's one-time set-up.
    X11Connection::open(server->display());
    measure("server answers", server->display());
    const std::string gone = server->display();
    server.reset();
    measure("no server", gone);
    return 0;
}
