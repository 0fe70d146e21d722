// A page's screen-window requests into the registry of a host on the fake platforms, whose window
// layer reports windows opened and closed at once. Each input is a run of records: the first byte
// picks the route (or, for 0, a bare cell report through the mapping), the second the window the
// request comes from, the rest is the JSON body.
#include <cstdlib>
#include <string>

#include "FuzzHost.h"
#include "FuzzInput.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/host/HostConfig.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/viewer/ScreenWinMath.h"
#include "QXVellCore/viewer/ScreenWindows.h"
#include "support/FakeAgentPlatform.h"
#include "support/FakeHostPlatform.h"
#include "support/TempDir.h"

using namespace qxvell;

namespace {

struct World {
    test::TempDir data;
    std::shared_ptr<test::FakeHostPlatform> platform = std::make_shared<test::FakeHostPlatform>();
    std::shared_ptr<VellHost> host;

    World() {
        platform->configure([&](auto& a) {
            a.dataDirectory = data / "data";
            a.supportsScreenWindows = true;
            a.geometries = {{"main", {0, 0, 2, 1}}, {"screen-1", {100, 50, 1, 1.25}}, {"screen-2", {-3e300, 1, 1e10, 1e300}}};
        });
        HostConfig cfg("0.1.0", "http://127.0.0.1:1", true, "QXVell", data / "app-ui", "", "", "1.0");
        cfg.webUI = true;
        host = VellHost::create(std::move(cfg), platform, std::make_shared<test::FakeAgentPlatform>());
        std::weak_ptr<ScreenWindows> weak = host->screenWins();
        platform->attachWindows({[weak](const std::string& name) {
                                     if (auto windows = weak.lock()) windows->windowOpened(name);
                                 },
                                 [weak](const std::string& name) {
                                     if (auto windows = weak.lock()) windows->windowClosed(name);
                                 }});
        host->screenWins()->autoWatch = false;
    }
    std::filesystem::path folder() const { return data.path(); }
};

const char* const kPaths[] = {"/api/app/state", "/api/app/screen-window", "/api/app/screen-rects", "/api/debug/screenwin",
                              "/api/app/window", "/api/vell/control", "/api/vell/mask", "/api/other"};
const char* const kWindows[] = {"main", "", "screen-1", "screen-2", "screen-9", "term-1"};

void checkCells(const std::vector<ScreenWinCell>& cells) {
    if (cells.size() > 16) __builtin_trap();
    for (const auto& c : cells) {
        if (!ScreenWinMath::isSafeId(c.peer) || c.mon < 0 || c.mon > 15) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = &fuzz::lastingWorld<World>();
    auto& windows = *world->host->screenWins();
    fuzz::Records records(data, size);
    while (auto record = records.next()) {
        if (record->size() < 2) continue;
        const uint8_t pick = (*record)[0];
        const std::string window = kWindows[(*record)[1] % std::size(kWindows)];
        const auto parsed = JSON::parseObject(record->subspan(2));
        const JSON::Value body = parsed.value_or(JSON::Value::object());
        if (pick == 0) {
            const auto cells = ScreenWinMath::parseCells(body);
            checkCells(cells);
            const auto report = ScreenWinMath::report(window, {{"main", cells}, {window, cells}}, world->platform->answers().geometries);
            if (!JSON::dict(report, "origins") || !JSON::value(report, "rects")) __builtin_trap();
            continue;
        }
        const std::string path = kPaths[pick % std::size(kPaths)];
        const JSON::Value request = JSON::Value::object({{"windowId", window}});
        int replies = 0;
        const bool taken = windows.handleRoute(request, path, (pick & 0x80) ? "GET" : "POST", body,
                                               [&](const JSON::Value& reply) {
                                                   ++replies;
                                                   if (JSON::int_(reply, "status", 0) != 200) __builtin_trap();
                                               });
        if (replies != (taken ? 1 : 0)) __builtin_trap();
    }
    // At most eight windows, each name once, and every stored report from a known window.
    {
        std::lock_guard<std::mutex> guard(windows.lock);
        if (windows.entries.size() > ScreenWindows::maxWindows) __builtin_trap();
        for (const auto& [name, cells] : windows.reports) {
            checkCells(cells);
            if (cells.empty()) __builtin_trap();
        }
    }
    // Closing every window leaves nothing behind for the next input.
    for (const auto& name : windows.names()) world->platform->closeScreenWindow(name);
    {
        std::lock_guard<std::mutex> guard(windows.lock);
        if (!windows.entries.empty()) __builtin_trap();
        windows.reports.erase("main");
    }
    world->platform->clearRecords();
    return 0;
}
