#include "QXVell/shell/PermissionGuide.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>
// After GTK: Xlib's macros would take over its names.
#include <X11/Xlib.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "QXVell/capture/X11Connection.h"
#include "QXVell/catalog/AutostartEntry.h"
#include "QXVell/shell/Launch.h"
#include "QXVell/shell/MainThread.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"

extern char** environ;

namespace qxvell {

namespace {

constexpr int kPollStepMs = 20;

// The settings of a freshly started process: standard streams on /dev/null, no other descriptor,
// default signals, and a group of its own so that whatever it starts ends with it.
class Spawn {
public:
    Spawn() {
        ok_ = posix_spawn_file_actions_init(&actions_) == 0;
        if (!ok_) return;
        attrOk_ = posix_spawnattr_init(&attr_) == 0;
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        ok_ = attrOk_ && posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
              posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0) == 0 &&
              posix_spawn_file_actions_adddup2(&actions_, 1, 2) == 0 &&
              posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0 &&
              posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP) ==
                  0 &&
              posix_spawnattr_setsigmask(&attr_, &none) == 0 && posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
              posix_spawnattr_setpgroup(&attr_, 0) == 0;
    }
    ~Spawn() {
        posix_spawn_file_actions_destroy(&actions_);
        if (attrOk_) posix_spawnattr_destroy(&attr_);
    }
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;

    // The child's id, or -1.
    pid_t start(const std::string& program, const char* argument) {
        if (!ok_) return -1;
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument), nullptr};
        pid_t pid = -1;
        return posix_spawn(&pid, program.c_str(), &actions_, &attr_, argv, environ) == 0 ? pid : -1;
    }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    bool ok_ = false;
    bool attrOk_ = false;
};

bool hasXTest(const std::string& display) {
    auto connection = X11Connection::open(display);
    if (!connection) return false;
    int opcode = 0, event = 0, error = 0;
    return XQueryExtension(connection->display(), "XTEST", &opcode, &event, &error) == True;
}

void setStatus(GtkWidget* label, bool granted, const std::string& why) {
    gtk_label_set_text(GTK_LABEL(label), granted ? PermissionGuide::kGranted : why.c_str());
    GtkStyleContext* style = gtk_widget_get_style_context(label);
    gtk_style_context_remove_class(style, granted ? "qx-missing" : "qx-granted");
    gtk_style_context_add_class(style, granted ? "qx-granted" : "qx-missing");
}

GtkWidget* row(GtkWidget* box, const char* title, const char* detail, GtkWidget** status) {
    GtkWidget* frame = gtk_frame_new(nullptr);
    GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(line), 12);
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    GtkWidget* name = gtk_label_new(nullptr);
    char* markup = g_markup_printf_escaped("<b>%s</b>", title);
    gtk_label_set_markup(GTK_LABEL(name), markup);
    g_free(markup);
    gtk_label_set_xalign(GTK_LABEL(name), 0);
    GtkWidget* note = gtk_label_new(detail);
    gtk_label_set_xalign(GTK_LABEL(note), 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(note), "dim-label");
    gtk_box_pack_start(GTK_BOX(texts), name, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(texts), note, FALSE, FALSE, 0);
    *status = gtk_label_new("");
    gtk_label_set_line_wrap(GTK_LABEL(*status), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(*status), 30);
    gtk_label_set_xalign(GTK_LABEL(*status), 1);
    gtk_box_pack_start(GTK_BOX(line), texts, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(line), *status, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(frame), line);
    gtk_box_pack_start(GTK_BOX(box), frame, FALSE, FALSE, 0);
    return frame;
}

}  // namespace

ScreenAccess probeScreenCaptureAccess(const std::string& program, int timeoutMs) {
    if (program.empty() || program.front() != '/') return ScreenAccess::denied;
    Spawn spawn;
    const pid_t pid = spawn.start(program, "--check-screen-access");
    if (pid < 0) return ScreenAccess::denied;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (!WIFEXITED(status)) return ScreenAccess::denied;
            return WEXITSTATUS(status) == 0               ? ScreenAccess::granted
                   : WEXITSTATUS(status) == kProbeNoAnswer ? ScreenAccess::noAnswer
                                                           : ScreenAccess::denied;
        }
        if (done < 0 && errno != EINTR) return ScreenAccess::denied;
        if (std::chrono::steady_clock::now() >= deadline) break;
        ::usleep(kPollStepMs * 1000);
    }
    // Still running: it and whatever it started go, and it is reaped before the answer.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ScreenAccess::noAnswer;
}

struct PermissionGuide::Rows {
    GtkWidget* screen = nullptr;
    GtkWidget* input = nullptr;
};

std::shared_ptr<PermissionGuide> PermissionGuide::shared() {
    // Never destroyed: its window must not go after the toolkit at the process's end.
    static const auto* guide = new std::shared_ptr<PermissionGuide>(
        create([] { return look(AutostartEntry::ownProgram(), Launch::processEnvironment()); }));
    return *guide;
}

std::shared_ptr<PermissionGuide> PermissionGuide::create(Probe probe, Timing timing) {
    return std::shared_ptr<PermissionGuide>(new PermissionGuide(std::move(probe), timing));
}

PermissionGuide::PermissionGuide(Probe probe, Timing timing)
    : probe_(std::move(probe)), timing_(timing), rows_(std::make_unique<Rows>()) {}

PermissionGuide::~PermissionGuide() {
    for (unsigned source : {poll_, close_})
        if (source) g_source_remove(source);
    if (window_) {
        gtk_widget_destroy(window_);
        g_object_unref(window_);
    }
}

PermissionGuide::State PermissionGuide::look(const std::string& program,
                                             const std::function<std::optional<std::string>(const char*)>& env,
                                             int probeMs) {
    State state;
    const std::string display = env("DISPLAY").value_or("");
    const bool wayland = env("XDG_SESSION_TYPE") == "wayland" || !env("WAYLAND_DISPLAY").value_or("").empty();
    const std::string x11 = "请注销，在登录界面选「Xorg」或「X11」会话再登录。";
    // Under Wayland the X server shows only its own windows, whatever a probe of it says.
    const ScreenAccess access =
        !wayland && !display.empty() ? probeScreenCaptureAccess(program, probeMs) : ScreenAccess::denied;
    state.screen = access == ScreenAccess::granted;
    state.noAnswer = access == ScreenAccess::noAnswer;
    if (!state.screen) {
        state.screenWhy = wayland ? "这是 Wayland 会话，对方看不到这台设备的画面。" + x11
                                  : "读不到 X 显示（" + display + "）的画面。请在 X11（Xorg）会话里运行 QXVell。";
    }
    state.input = !wayland && !display.empty() && hasXTest(display);
    if (!state.input) {
        state.inputWhy = wayland ? "这是 Wayland 会话，对方没法操作键盘鼠标。" + x11
                                 : display.empty() || !X11Connection::open(display)
                                       ? "连不上 X 显示（" + display + "）。请在 X11（Xorg）会话里运行 QXVell。"
                                       : "X 服务器没有 XTEST 扩展，对方没法操作键盘鼠标。请在 X 服务器的设置里打开 XTEST"
                                         "（xorg.conf 的 Extensions 段里别关掉它）。";
    }
    return state;
}

void PermissionGuide::build() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), kTitle);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    // Closing keeps the window for the next showing.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, PermissionGuide* self) {
                         self->hide();
                         return TRUE;
                     }),
                     this);

    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, ".qx-granted { color: #1a7f37; } .qx-missing { color: #b35900; }", -1, nullptr);
    gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window_), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
    gtk_widget_set_size_request(box, 440, -1);
    g_object_set(box, "margin-top", 22, "margin-bottom", 20, "margin-start", 24, "margin-end", 24, nullptr);
    GtkWidget* heading = gtk_label_new(nullptr);
    char* markup = g_markup_printf_escaped("<span size=\"x-large\" weight=\"semibold\">%s</span>", kTitle);
    gtk_label_set_markup(GTK_LABEL(heading), markup);
    g_free(markup);
    gtk_label_set_xalign(GTK_LABEL(heading), 0);
    gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);
    row(box, "屏幕画面", "对方看得到画面", &rows_->screen);
    row(box, "键盘鼠标控制", "对方能用键盘鼠标操作", &rows_->input);
    GtkWidget* note = gtk_label_new(
        "X11 桌面没有单独的屏幕录制或辅助功能授权，也不用重开 QXVell：两项都能用时，这个窗口会自己关上。");
    gtk_label_set_line_wrap(GTK_LABEL(note), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(note), 40);
    gtk_label_set_xalign(GTK_LABEL(note), 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(note), "dim-label");
    gtk_box_pack_start(GTK_BOX(box), note, FALSE, FALSE, 0);
    GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
    GtkWidget* later = gtk_button_new_with_label("稍后");
    g_signal_connect(later, "clicked", G_CALLBACK(+[](GtkButton*, PermissionGuide* self) { self->hide(); }), this);
    gtk_container_add(GTK_CONTAINER(buttons), later);
    gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
}

void PermissionGuide::show() {
    present();
    lookNow();
}

void PermissionGuide::present() {
    if (!window_) build();
    if (close_) g_source_remove(std::exchange(close_, 0u));
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    if (!poll_) {
        poll_ = g_timeout_add(guint(timing_.pollMs), +[](gpointer data) -> gboolean {
            static_cast<PermissionGuide*>(data)->lookNow();
            return G_SOURCE_CONTINUE;
        }, this);
    }
}

void PermissionGuide::showIfNeeded() {
    showIfMissing_ = true;
    lookNow();
}

bool PermissionGuide::visible() const { return window_ && gtk_widget_get_visible(window_); }

std::string PermissionGuide::rowText(Row which) const {
    GtkWidget* label = which == Row::Screen ? rows_->screen : rows_->input;
    return label ? gtk_label_get_text(GTK_LABEL(label)) : "";
}

void PermissionGuide::hide() {
    if (poll_) g_source_remove(std::exchange(poll_, 0u));
    if (close_) g_source_remove(std::exchange(close_, 0u));
    if (window_) gtk_widget_hide(window_);
}

void PermissionGuide::lookNow() {
    // One look at a time: the screen probe starts a process and may take seconds.
    if (looking_) return;
    looking_ = true;
    std::weak_ptr<PermissionGuide> weak = weak_from_this();
    const bool started = startThread("permission-look", [weak, probe = probe_] {
        const State state = probe ? probe() : State{};
        MainThread::post([weak, state] {
            if (auto self = weak.lock()) self->looked(state);
        });
    });
    if (!started) {
        looking_ = false;
        Log::write("[授权] 查看权限的线程起不来");
    }
}

void PermissionGuide::looked(const State& state) {
    looking_ = false;
    ++looks_;
    if (std::exchange(showIfMissing_, false)) {
        if (state.noAnswer) {
            // A hung server is not a missing right: nobody is sent to grant what may be there.
            Log::write("[授权] X 显示不回话，查不了权限，这次不打开授权引导");
        } else if (state.fine()) {
            Log::write("[授权] 屏幕画面和键盘鼠标控制都能用");
        } else {
            const std::string missing = !state.screen && !state.input ? "屏幕画面和键盘鼠标控制"
                                        : state.screen                ? "键盘鼠标控制"
                                                                      : "屏幕画面";
            Log::write("[授权] " + missing + "不能用，打开授权引导");
            present();
        }
    }
    update(state);
}

void PermissionGuide::update(const State& state) {
    if (!window_) return;
    setStatus(rows_->screen, state.screen, state.screenWhy);
    setStatus(rows_->input, state.input, state.inputWhy);
    if (!state.fine()) {
        if (close_) g_source_remove(std::exchange(close_, 0u));
        return;
    }
    if (close_ || !visible()) return;
    close_ = g_timeout_add(guint(timing_.closeMs), +[](gpointer data) -> gboolean {
        auto* self = static_cast<PermissionGuide*>(data);
        self->close_ = 0;
        self->hide();
        return G_SOURCE_REMOVE;
    }, this);
}

}  // namespace qxvell
