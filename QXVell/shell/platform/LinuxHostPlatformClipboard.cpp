// The desktop platform's clipboard, choosers and the desktop's opening of links and paths.
#include <gtk/gtk.h>
#include <sys/stat.h>

#include "QXVell/clipboard/X11Clipboard.h"
#include "QXVell/shell/FileChooser.h"
#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/MainWindow.h"
#include "QXVell/shell/platform/LinuxHostPlatform.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/tools/ClipSync.h"

namespace qxvell {

namespace {


void launchDefault(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error) && error) g_error_free(error);
}

}  // namespace

void LinuxHostPlatform::openURL(const std::string& address) {
    char* scheme = g_uri_parse_scheme(address.c_str());
    const std::string name = scheme ? scheme : "";
    g_free(scheme);
    const bool web = g_ascii_strcasecmp(name.c_str(), "http") == 0 || g_ascii_strcasecmp(name.c_str(), "https") == 0;
    // Nothing but a web page is opened from here: no local file, no other handler.
    if (!web || address.find_first_of(std::string("\0\r\n\t ", 5)) != std::string::npos) return;
    onMain([address](LinuxHostPlatform& self) { self.launcher_ ? self.launcher_(address) : launchDefault(address); });
}

void LinuxHostPlatform::openPath(const std::string& path) {
    struct stat info {};
    if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &info) != 0) return;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return;
    const std::string text = uri;
    g_free(uri);
    onMain([text](LinuxHostPlatform& self) { self.launcher_ ? self.launcher_(text) : launchDefault(text); });
}

void LinuxHostPlatform::pickFolder(const std::string& start, std::function<void(std::string)> completion) {
    runChooser({"选择接收文件的文件夹", true, false, true, start},
               [completion = std::move(completion)](std::vector<std::string> paths) {
                   completion(paths.empty() ? std::string() : paths.front());
               });
}

void LinuxHostPlatform::pickFiles(const std::string& title, PathsCompletion completion) {
    runChooser({title, false, true, false, ""}, std::move(completion));
}

void LinuxHostPlatform::runChooser(ChooserRequest request, std::function<void(std::vector<std::string>)> done) {
    MainThread::post([weak = weak_from_this(), request = std::move(request), done = std::move(done)]() mutable {
        // A platform gone by then answers as a cancel.
        auto self = weak.lock();
        if (!self) return done({});
        if (self->chooser_) return self->chooser_(request, std::move(done));
        auto window = self->window_.lock();
        GtkWindow* parent = window && window->widget() ? GTK_WINDOW(window->widget()) : nullptr;
        FileChooser::show(parent, {request.title, request.multiple, request.folders, request.createFolders, request.start},
                          std::move(done));
    });
}

// ---- clipboard

int64_t LinuxHostPlatform::clipboardChangeCount() const {
    return clipboard_ ? clipboard_->changeCount() : HeadlessHostPlatform::clipboardChangeCount();
}

std::optional<ClipContent> LinuxHostPlatform::clipboardKinds() {
    return clipboard_ ? clipboard_->kinds() : HeadlessHostPlatform::clipboardKinds();
}

void LinuxHostPlatform::offerPromisedClipboard(int kind, int64_t count, std::function<ClipContent()> fetch) {
    if (!clipboard_) return;
    const std::weak_ptr<LinuxHostPlatform> weak = weak_from_this();
    clipboard_->offerPromised(kind, count, std::move(fetch), [weak](const std::function<void()>& redeclare) {
        auto self = weak.lock();
        auto host = self ? self->host_.lock() : nullptr;
        auto clip = host ? host->clip() : nullptr;
        return clip && clip->reinstallDeferred(redeclare);
    });
}

std::optional<std::string> LinuxHostPlatform::readClipboardText() {
    return clipboard_ ? clipboard_->readText() : std::nullopt;
}

void LinuxHostPlatform::writeClipboardText(const std::string& text) {
    if (clipboard_) clipboard_->writeText(text);
}

std::optional<Bytes> LinuxHostPlatform::readClipboardImage() {
    return clipboard_ ? clipboard_->readImage() : std::nullopt;
}

void LinuxHostPlatform::writeClipboardImage(const Bytes& png) {
    if (clipboard_) clipboard_->writeImage(png);
}

std::vector<std::string> LinuxHostPlatform::readClipboardFiles() {
    return clipboard_ ? clipboard_->readFiles() : std::vector<std::string>{};
}

void LinuxHostPlatform::writeClipboardFiles(const std::vector<std::string>& paths) {
    if (clipboard_) {
        clipboard_->writeFiles(paths);
    } else {
        Log::write("[剪贴板] 文件没写进剪贴板");
    }
}

}  // namespace qxvell
