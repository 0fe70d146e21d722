#pragma once
// Whether this desktop lets QXVell see the screen and drive the keyboard and the mouse, and a small
// window that tells the user what is missing and what to do about it. On X11 nothing is granted per
// program: the screen is readable in an X11 session (not in a Wayland one, whose X server shows
// only its own windows) and input needs the X server's XTEST extension. The guide looks again
// every second while it is open and closes itself shortly after both are fine.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

typedef struct _GtkWidget GtkWidget;

namespace qxvell {

// Starts `program` with "--check-screen-access" (standard streams on /dev/null): granted when it
// ends with status 0 within `timeoutMs`, no answer when it ends with kProbeNoAnswer (the X server
// took the connection and said nothing) or is still running then (killed and reaped), denied
// otherwise and when it cannot start. A server that does not answer says nothing about rights.
// Any thread; blocks for at most the time-out and the kill.
enum class ScreenAccess { granted, denied, noAnswer };
inline constexpr int kProbeNoAnswer = 2;
ScreenAccess probeScreenCaptureAccess(const std::string& program, int timeoutMs);

class PermissionGuide : public std::enable_shared_from_this<PermissionGuide> {
public:
    // What the desktop allows; a reason (with what to do) for each thing it does not.
    struct State {
        bool screen = false;
        bool input = false;
        std::string screenWhy;
        std::string inputWhy;
        bool noAnswer = false;  // the X server did not answer: nothing is known of the rights
        bool fine() const { return screen && input; }
    };
    // Looks at the desktop; run on a worker thread, may take as long as the screen probe.
    using Probe = std::function<State()>;
    struct Timing {
        int pollMs = 1000;
        int closeMs = 1500;  // from the first look that finds both fine to the window closing
    };
    enum class Row { Screen, Input };

    static constexpr const char* kTitle = "授权 QXVell";
    static constexpr const char* kGranted = "✓ 已授权";

    // The guide of this process, looking at the desktop through the program itself.
    static std::shared_ptr<PermissionGuide> shared();
    static std::shared_ptr<PermissionGuide> create(Probe probe, Timing timing);
    static std::shared_ptr<PermissionGuide> create(Probe probe) { return create(std::move(probe), Timing()); }
    static constexpr int kProbeMs = 3000;
    // This desktop as the program at `program` sees it, with the session's variables from `env`
    // (the probe's copy gets this process's environment).
    static State look(const std::string& program, const std::function<std::optional<std::string>(const char*)>& env,
                      int probeMs = kProbeMs);
    ~PermissionGuide();
    PermissionGuide(const PermissionGuide&) = delete;
    PermissionGuide& operator=(const PermissionGuide&) = delete;

    // GUI thread, from here on.
    // Shows the guide (built on first use) and starts looking every second.
    void show();
    // Looks once and shows the guide only when something is missing.
    void showIfNeeded();
    bool visible() const;
    // Whether the window was ever built.
    bool built() const { return window_ != nullptr; }
    // A row's status as shown; empty before the first look.
    std::string rowText(Row row) const;
    // Looks made so far, finished ones only.
    int looks() const { return looks_; }

private:
    struct Rows;
    PermissionGuide(Probe probe, Timing timing);
    void build();
    // Shows the window and keeps looking while it is open.
    void present();
    void hide();
    void lookNow();
    void looked(const State& state);
    void update(const State& state);

    const Probe probe_;
    const Timing timing_;
    GtkWidget* window_ = nullptr;
    std::unique_ptr<Rows> rows_;
    unsigned poll_ = 0;   // the poll timer while the window is open
    unsigned close_ = 0;  // the pending close
    bool looking_ = false;
    bool showIfMissing_ = false;
    int looks_ = 0;
};

}  // namespace qxvell
