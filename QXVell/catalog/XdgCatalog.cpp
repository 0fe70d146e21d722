#include "QXVell/catalog/XdgCatalog.h"

#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "QXVell/catalog/DesktopEntry.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Log.h"

namespace qxvell {

namespace {

namespace fs = std::filesystem;

constexpr int kIconSize = 48;
constexpr size_t kMaxEntryBytes = 1 << 20;
// The longest a caller waits for the main loop to draw an icon or start an entry.
constexpr auto kMainWait = std::chrono::seconds(5);

struct GFree {
    void operator()(void* p) const { g_free(p); }
};
struct Unref {
    void operator()(void* object) const { g_object_unref(object); }
};
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};

bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// A regular file's bytes, read without waiting on a pipe or device someone left in the folder.
// Entries are often links (to a package's own copy), so links are followed.
std::optional<std::string> readEntry(const std::string& path) {
    return FileIO::readRegularText(path, kMaxEntryBytes, FileIO::Links::follow);
}

bool regularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Names in a folder, sorted so that the first of two equal names is the same on every run.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.empty() && name[0] != '.') names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::mutex acquireLock;

// Runs the work where GTK and GIO's launcher belong: on the thread that turns the default main
// context when one does (waiting up to `wait` for it), else here while holding that context, so
// the two never run at once. False when the loop did not get to it in time; the work then still
// runs later and must own what it touches.
bool onMainContext(std::function<void()> work, std::chrono::milliseconds wait) {
    GMainContext* context = g_main_context_default();
    {
        std::lock_guard guard(acquireLock);
        if (g_main_context_acquire(context)) {
            work();
            g_main_context_release(context);
            return true;
        }
    }
    struct Call {
        std::function<void()> work;
        std::mutex lock;
        std::condition_variable change;
        bool done = false;
    };
    auto call = std::make_shared<Call>();
    call->work = std::move(work);
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto& c = *static_cast<std::shared_ptr<Call>*>(data);
            c->work();
            std::lock_guard guard(c->lock);
            c->done = true;
            c->change.notify_all();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Call>(call), [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
    std::unique_lock guard(call->lock);
    return call->change.wait_for(guard, wait, [&] { return call->done; });
}

// Icons are looked up in each data folder's icon themes and pixmaps, like the menus do.
struct IconTheme {
    std::unique_ptr<GtkIconTheme, Unref> theme;

    explicit IconTheme(const std::vector<std::string>& dirs) : theme(gtk_icon_theme_new()) {
        std::vector<std::string> paths;
        for (const auto& d : dirs) paths.push_back(d + "/icons");
        for (const auto& d : dirs) paths.push_back(d + "/pixmaps");
        std::vector<const char*> raw;
        for (const auto& p : paths) raw.push_back(p.c_str());
        gtk_icon_theme_set_search_path(theme.get(), raw.data(), static_cast<int>(raw.size()));
    }
};

// An absolute icon file is drawn only from the folders icons are installed to, so an entry
// cannot have any file of the machine decoded and sent to a viewer.
bool iconFolderFile(const std::string& icon, const std::vector<std::string>& dirs) {
    std::error_code ec;
    const fs::path real = fs::canonical(icon, ec);
    if (ec || !regularFile(real.string())) return false;
    for (const auto& d : dirs) {
        for (const char* sub : {"icons", "pixmaps"}) {
            const fs::path folder = fs::canonical(fs::path(d) / sub, ec);
            if (ec) continue;
            const auto rel = real.lexically_relative(folder);
            if (!rel.empty() && *rel.begin() != "..") return true;
        }
    }
    return false;
}

std::optional<Bytes> drawIcon(const std::string& icon, const std::vector<std::string>& dirs, IconTheme& themes) {
    std::unique_ptr<GdkPixbuf, Unref> loaded;
    if (icon[0] == '/') {
        if (!iconFolderFile(icon, dirs)) return std::nullopt;
        loaded.reset(gdk_pixbuf_new_from_file_at_scale(icon.c_str(), kIconSize, kIconSize, TRUE, nullptr));
    } else {
        std::string name = icon;
        // Older entries name the file rather than the icon.
        for (const char* ext : {".png", ".svg", ".xpm"}) {
            if (endsWith(name, ext)) name.resize(name.size() - std::strlen(ext));
        }
        if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
        loaded.reset(gtk_icon_theme_load_icon(themes.theme.get(), name.c_str(), kIconSize, GTK_ICON_LOOKUP_FORCE_SIZE, nullptr));
    }
    if (!loaded) return std::nullopt;
    std::unique_ptr<GdkPixbuf, Unref> square;
    if (gdk_pixbuf_get_width(loaded.get()) != kIconSize || gdk_pixbuf_get_height(loaded.get()) != kIconSize) {
        square.reset(gdk_pixbuf_scale_simple(loaded.get(), kIconSize, kIconSize, GDK_INTERP_BILINEAR));
        if (!square) return std::nullopt;
    } else {
        square = std::move(loaded);
    }
    gchar* buffer = nullptr;
    gsize size = 0;
    if (!gdk_pixbuf_save_to_buffer(square.get(), &buffer, &size, "png", nullptr, nullptr)) return std::nullopt;
    std::unique_ptr<gchar, GFree> owned(buffer);
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
    return Bytes(bytes, bytes + size);
}

}  // namespace

struct XdgCatalog::Themes {
    std::once_flag once;
    std::unique_ptr<IconTheme> theme;  // touched only on the main context
};

XdgCatalog::XdgCatalog() : XdgCatalog(Options{}) {}

XdgCatalog::XdgCatalog(Options options) : options_(std::move(options)), themes_(std::make_shared<Themes>()) {}

XdgCatalog::~XdgCatalog() = default;

const std::vector<std::string>& XdgCatalog::dataDirs() {
    std::call_once(dirsOnce_, [this] { dirs_ = options_.dataDirs.empty() ? DesktopEntry::dataDirs() : options_.dataDirs; });
    return dirs_;
}

std::vector<JSON::Value> XdgCatalog::installedApps() {
    struct Found {
        std::string key;
        std::string path;
        std::string name;
    };
    std::vector<Found> found;
    std::set<std::string> ids;    // the first folder's entry hides a later one with the same id
    std::set<std::string> names;  // and the first entry of a name hides the later ones
    const auto desktops = DesktopEntry::currentDesktops();
    auto add = [&](const std::string& path, const std::string& id) {
        if (!endsWith(id, ".desktop") || !ids.insert(id).second) return;
        const auto text = readEntry(path);
        if (!text) return;
        auto shown = DesktopEntry::read(*text, desktops);
        if (!shown || !names.insert(shown->name).second) return;
        std::unique_ptr<gchar, GFree> key(g_utf8_collate_key(shown->name.c_str(), -1));
        found.push_back({key ? key.get() : shown->name, path, std::move(shown->name)});
    };
    for (const auto& dir : dataDirs()) {
        const std::string folder = dir + "/applications";
        for (const auto& name : listing(folder)) {
            const std::string path = folder + "/" + name;
            std::error_code ec;
            if (fs::is_directory(path, ec)) {
                for (const auto& inner : listing(path)) add(path + "/" + inner, name + "-" + inner);
            } else {
                add(path, name);
            }
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.key < b.key; });
    std::vector<JSON::Value> apps;
    apps.reserve(found.size());
    for (auto& f : found) apps.push_back(JSON::Value::object({{"path", std::move(f.path)}, {"name", std::move(f.name)}}));
    return apps;
}

std::optional<Bytes> XdgCatalog::appIcon(const std::string& path) {
    auto cached = icons_.withLock([&](auto& icons) -> std::optional<Bytes> {
        if (auto it = icons.find(path); it != icons.end()) return it->second;
        return std::nullopt;
    });
    if (cached) return cached;
    auto icon = render(path);
    if (icon) icons_.withLock([&](auto& icons) { icons[path] = *icon; });
    return icon;
}

std::optional<Bytes> XdgCatalog::render(const std::string& path) {
    renders_.fetch_add(1);
    if (!endsWith(path, ".desktop")) return std::nullopt;
    const auto text = readEntry(path);
    if (!text) return std::nullopt;
    const auto shown = DesktopEntry::read(*text, DesktopEntry::currentDesktops());
    if (!shown || shown->icon.empty()) return std::nullopt;
    // Shared with the drawing, which may run on the main loop after the wait gave up.
    auto result = std::make_shared<Locked<std::optional<Bytes>>>();
    const bool drawn = onMainContext(
        [result, icon = shown->icon, dirs = dataDirs(), themes = themes_] {
            std::call_once(themes->once, [&] { themes->theme = std::make_unique<IconTheme>(dirs); });
            result->set(drawIcon(icon, dirs, *themes->theme));
        },
        kMainWait);
    if (!drawn) return std::nullopt;
    return result->get();
}

bool XdgCatalog::launchApp(const std::string& path) {
    if (!endsWith(path, ".desktop") || !regularFile(path)) return false;
    const auto apps = installedApps();
    const bool listed = std::any_of(apps.begin(), apps.end(), [&](const JSON::Value& app) {
        const auto p = app.get("path");
        return p && *p == JSON::Value(path);
    });
    if (!listed) return false;
    struct Outcome {
        bool started = false;
    };
    auto outcome = std::make_shared<Locked<Outcome>>();
    // Only the entry's own command runs: nothing of the request reaches its field codes.
    const bool answered = onMainContext(
        [outcome, path] {
            std::string message = "不是可以启动的桌面项";
            std::unique_ptr<GDesktopAppInfo, Unref> info(g_desktop_app_info_new_from_filename(path.c_str()));
            if (info) {
                GError* raw = nullptr;
                if (g_app_info_launch(G_APP_INFO(info.get()), nullptr, nullptr, &raw)) {
                    outcome->set({true});
                    return;
                }
                std::unique_ptr<GError, ErrorFree> error(raw);
                if (error && error->message) message = error->message;
            }
            Log::write("[被控] 快速启动没打开 " + fs::path(path).filename().string() + "：" + message);
        },
        kMainWait);
    // A loop too busy to answer in time still starts it: the start was scheduled.
    return !answered || outcome->get().started;
}

std::vector<JSON::Value> XdgCatalog::volumes() {
    std::vector<JSON::Value> out;
    // The kernel's table reads as empty files of size 0: read to the end, not to the size.
    const auto table = FileIO::read(options_.mountInfo);
    if (!table) return out;
    const std::string text(table->begin(), table->end());
    for (auto& v : MountTable::volumes(text, options_.mounts)) {
        out.push_back(JSON::Value::object({{"path", std::move(v.path)},
                                           {"label", std::move(v.label)},
                                           {"type", std::move(v.type)},
                                           {"free", v.free},
                                           {"total", v.total},
                                           {"ready", true}}));
    }
    return out;
}

}  // namespace qxvell
