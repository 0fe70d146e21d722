// One full Linux system report (the system's files, a private X server's two monitors, the encoder
// library's list, the process walk, the interfaces and the proxy variables) beside reading the
// same files without parsing them, in the same run, alternating so that a busy neighbour weighs on
// both alike. Wall time per call, p50 and p95.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Percentile.h"
#include "QXVell/diag/LinuxSystemReport.h"
#include "support/XvfbServer.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr int kCalls = 200;

size_t readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char chunk[4096];
    size_t total = 0;
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) total += size_t(in.gcount());
    return total;
}

// The files the report reads, as bytes only.
size_t rawReads() {
    size_t total = 0;
    for (const char* path : {"/etc/os-release", "/proc/cpuinfo", "/proc/meminfo", "/proc/pressure/memory",
                             "/sys/class/dmi/id/product_name"}) {
        total += readAll(path);
    }
    std::error_code ec;
    for (fs::directory_iterator it("/sys/bus/pci/devices", ec), end; !ec && it != end; it.increment(ec)) {
        total += readAll(it->path() / "class");
    }
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
            total += readAll(it->path() / "cmdline");
        }
    }
    for (fs::directory_iterator it("/sys/class/net", ec), end; !ec && it != end; it.increment(ec)) {
        total += readAll(it->path() / "uevent") + readAll(it->path() / "type");
    }
    return total;
}

template <typename Body>
double msOf(Body&& body) {
    const auto start = Steady::now();
    body();
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

}  // namespace

int main() {
    auto server = qxvell::test::XvfbServer::start(3840, 1080);
    if (!server || !server->setMonitors({{"LEFT", 0, 0, 1920, 1080}, {"RIGHT", 1920, 0, 1920, 1080}})) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    qxvell::LinuxSystemReport::Sources sources;
    sources.display = server->display();
    const fs::path data = fs::temp_directory_path();
    // The encoder probes run once per process; the first report pays for them.
    const double first = msOf([&] { (void)qxvell::LinuxSystemReport::linuxDiagnosticReport(data, sources); });
    std::vector<double> report, raw;
    size_t bytes = 0;
    for (int i = 0; i < kCalls; ++i) {
        report.push_back(msOf([&] {
            if (qxvell::LinuxSystemReport::linuxDiagnosticReport(data, sources).size() != 6) std::abort();
        }));
        raw.push_back(msOf([&] { bytes = rawReads(); }));
    }
    using qxvell::bench::percentile;
    std::printf("%d calls; first report %.2f ms (encoder probes)\n", kCalls, first);
    std::printf("full report:        p50 %.3f ms  p95 %.3f ms\n", percentile(report, 50), percentile(report, 95));
    std::printf("raw reads (%zu B): p50 %.3f ms  p95 %.3f ms\n", bytes, percentile(raw, 50), percentile(raw, 95));
    std::printf("ratio p50 %.2f  p95 %.2f\n", percentile(report, 50) / percentile(raw, 50),
                percentile(report, 95) / percentile(raw, 95));
    return 0;
}
