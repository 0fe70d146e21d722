#pragma once
// The program's main window: a GTK top-level showing the page's view, with its frame remembered
// between starts. GUI thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace qxvell {

class Settings;

class MainWindow {
public:
    static constexpr int kWidth = 1360, kHeight = 860;
    static constexpr int kMinWidth = 960, kMinHeight = 600;
    static constexpr const char* kFrameKey = "QXVellMain";

    struct Frame {
        int x = 0, y = 0, width = 0, height = 0;
    };
    struct Hooks {
        std::function<bool()> close;          // the close button; true keeps the window
        std::function<void()> stateChanged;   // resized, maximized, full screen entered or left
    };

    // Builds the window (not shown) around `content`, at the saved frame when it is usable.
    MainWindow(const std::string& title, GtkWidget* content, std::shared_ptr<Settings> settings, Hooks hooks);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // "x y width height"; none when the text is not four whole numbers.
    static std::optional<Frame> parseFrame(const std::string& text);
    static std::string frameText(const Frame& frame);
    // A saved frame is used when it is at least the minimum size and meets one of the monitors.
    static bool usable(const Frame& frame, const std::vector<Frame>& monitors);

    GtkWidget* widget() const { return window_; }
    // Shows the window; `activate` also brings it to the front and gives it the focus.
    void present(bool activate);
    void hide();
    bool isVisible() const;
    bool isFullscreen() const;
    bool isMaximized() const;
    bool isIconified() const;
    bool isKeepAbove() const;
    void leaveFullscreen();
    // Maximizing and full screen remember the frame to come back to first.
    void maximize();
    void fullscreen();

    // While the window spans the monitors its frame is the span's, never saved.
    bool spanning() const { return spanning_; }
    void setSpanning(bool spanning) { spanning_ = spanning; }
    // Where the window is now: root coordinates, the frame's top-left as the window manager places it.
    Frame frame() const;
    // Where the window is now, or where it was last while neither maximized nor full screen: the
    // frame to go back to. Root coordinates, the frame's top-left as the window manager places it.
    Frame restoreFrame() const;
    // Moves and resizes the window; the window manager may take its time.
    void setFrame(const Frame& frame);
    // The content's top-left in root coordinates, and the scale of its pixels.
    Frame content() const;
    int scale() const;
    // Writes the current frame to the settings now (otherwise it is written shortly after a change).
    void saveFrame();

private:
    static int onDelete(GtkWidget*, void*, MainWindow* self);
    static int onConfigure(GtkWidget*, void*, MainWindow* self);
    static int onWindowState(GtkWidget*, void* event, MainWindow* self);
    static int onSaveTimer(MainWindow* self);
    void rememberPlainFrame();

    GtkWidget* window_ = nullptr;
    std::shared_ptr<Settings> settings_;
    Hooks hooks_;
    unsigned saveTimer_ = 0;
    int lastWidth_ = 0, lastHeight_ = 0;
    unsigned state_ = 0;  // GdkWindowState bits
    bool spanning_ = false;
    std::optional<Frame> plainFrame_;
};

}  // namespace qxvell
