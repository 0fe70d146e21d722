#pragma once
// Detached screen windows: one remote display each, in a native window of its own. The registry
// answers the pages' window routes, asks the platform to open and close the windows, learns from
// the platform when one opened or closed, and keeps every window told (event "screen-rects")
// where all windows draw which display. Whether screen windows (and terminal windows) are
// offered at all is decided here.
//
// One mutex guards every field; platform, bridge, viewer and mask calls are made after it is
// released, so the platform may call back into the registry from inside them.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/viewer/ScreenWinMath.h"

namespace qxvell {

class VellHost;

class ScreenWindows : public std::enable_shared_from_this<ScreenWindows> {
public:
    using Completion = std::function<void(JSON::Value reply)>;

    static constexpr size_t maxWindows = 8;
    static constexpr int64_t kWatchMs = 250;

    explicit ScreenWindows(VellHost& host);
    ScreenWindows(const ScreenWindows&) = delete;
    ScreenWindows& operator=(const ScreenWindows&) = delete;

    bool enabled();
    // True after replying (a status 200 reply record) when the request is one of the registry's
    // routes; false, without replying, otherwise and whenever screen windows are off.
    bool handleRoute(const JSON::Value& request, const std::string& path, const std::string& method,
                     const JSON::Value& body, const Completion& completion);

    // From the platform's window layer: a screen window opened, or closed (also for a close
    // request of a window it does not have).
    void windowOpened(const std::string& name);
    void windowClosed(const std::string& name);

    // [{"win", "peer", "mon", "label", "open"} plus "vid" when above 0], in entry order.
    JSON::Value list();
    std::optional<ScreenWinEntry> entry(const std::string& name);
    bool has(const std::string& name);
    std::optional<std::string> windowFor(const std::string& peer, int64_t mon);
    std::vector<std::string> names();

    // Each target ("main", then the open windows) gets its report; only changed ones are sent
    // unless `force`. The reports by target.
    std::map<std::string, JSON::Value> pushRects(bool force);
    // The route "/api/app/screen-rects": stores the window's cells and answers its report.
    JSON::Value reportRects(const std::string& windowId, const JSON::Value& body);
    JSON::Value debugInfo();

    // The action routes of "/api/app/screen-window".
    JSON::Value screenWindowAction(const JSON::Value& body);

    // ---- State, under lock ----
    std::mutex lock;
    std::vector<ScreenWinEntry> entries;
    int64_t seq = 0;
    std::map<std::string, std::vector<ScreenWinCell>> reports;
    std::map<std::string, std::string> lastSent;
    bool watching = false;
    bool autoWatch = true;

private:
    JSON::Value listLocked() const;
    JSON::Value openWindow(const JSON::Value& body);
    JSON::Value updateWindow(const JSON::Value& body);
    JSON::Value closeWindows(const JSON::Value& body);
    JSON::Value windowCommand(const std::string& windowId, const std::string& method, const JSON::Value& body);
    // Under lock: "main" and each entry in order, for those that reported cells.
    ScreenWinReports reportsLocked() const;
    void startWatchLocked();
    static void watch(const std::weak_ptr<ScreenWindows>& weak, const std::stop_token& stop);

    VellHost& host_;
};

}  // namespace qxvell
