#include "QXVell/catalog/DesktopEntry.h"

#include <glib.h>

#include <cstdlib>
#include <memory>

namespace qxvell::DesktopEntry {

namespace {

constexpr const char* kGroup = G_KEY_FILE_DESKTOP_GROUP;

struct KeyFileFree {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
struct GFree {
    void operator()(void* p) const { g_free(p); }
};
struct StrvFree {
    void operator()(char** v) const { g_strfreev(v); }
};

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

bool boolean(GKeyFile* file, const char* key) {
    // A value that is not a boolean reads as false, as menus treat it.
    return g_key_file_get_boolean(file, kGroup, key, nullptr) == TRUE;
}

// nullopt when the key is absent.
std::optional<std::vector<std::string>> list(GKeyFile* file, const char* key) {
    std::unique_ptr<char*, StrvFree> values(g_key_file_get_string_list(file, kGroup, key, nullptr, nullptr));
    if (!values) return std::nullopt;
    std::vector<std::string> out;
    for (char** v = values.get(); *v; ++v) out.emplace_back(*v);
    return out;
}

bool intersects(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (const auto& x : a) {
        for (const auto& y : b) {
            if (x == y) return true;
        }
    }
    return false;
}

std::string trim(std::string text) {
    const char* blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    const size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::optional<std::string> string(GKeyFile* file, const char* key) {
    std::unique_ptr<char, GFree> value(g_key_file_get_string(file, kGroup, key, nullptr));
    if (!value) return std::nullopt;
    return std::string(value.get());
}

}  // namespace

std::vector<std::string> currentDesktops() {
    const char* value = std::getenv("XDG_CURRENT_DESKTOP");
    return value ? split(value, ':') : std::vector<std::string>{};
}

std::optional<Shown> read(std::string_view text, const std::vector<std::string>& desktops) {
    std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
    if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) return std::nullopt;
    if (string(file.get(), "Type") != "Application") return std::nullopt;
    if (boolean(file.get(), "NoDisplay") || boolean(file.get(), "Hidden")) return std::nullopt;
    if (auto only = list(file.get(), "OnlyShowIn"); only && !intersects(*only, desktops)) return std::nullopt;
    if (auto not_ = list(file.get(), "NotShowIn"); not_ && intersects(*not_, desktops)) return std::nullopt;
    if (auto tryExec = string(file.get(), "TryExec"); tryExec && !tryExec->empty()) {
        // Only looked up, never run: an absolute name must be an executable file, a bare one on PATH.
        std::unique_ptr<char, GFree> found(g_find_program_in_path(tryExec->c_str()));
        if (!found) return std::nullopt;
    }
    std::unique_ptr<char, GFree> localized(g_key_file_get_locale_string(file.get(), kGroup, "Name", nullptr, nullptr));
    if (!localized) return std::nullopt;
    Shown shown;
    shown.name = trim(localized.get());
    if (shown.name.empty()) return std::nullopt;
    shown.icon = trim(string(file.get(), "Icon").value_or(""));
    return shown;
}

std::optional<Traits> traits(std::string_view text) {
    std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
    if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) return std::nullopt;
    if (!g_key_file_has_group(file.get(), kGroup)) return std::nullopt;
    Traits traits;
    traits.startupWMClass = trim(string(file.get(), "StartupWMClass").value_or(""));
    traits.categories = list(file.get(), "Categories").value_or(std::vector<std::string>{});
    if (const auto exec = string(file.get(), "Exec")) {
        int argc = 0;
        char** argv = nullptr;
        if (g_shell_parse_argv(exec->c_str(), &argc, &argv, nullptr)) {
            std::unique_ptr<char*, StrvFree> words(argv);
            int first = 0;
            // "env NAME=value program ...": the program is the first word that is not a setting.
            if (std::string_view(argv[0]) == "env" || std::string_view(argv[0]) == "/usr/bin/env") {
                first = 1;
                while (first < argc && std::string_view(argv[first]).find('=') != std::string_view::npos) ++first;
            }
            if (first < argc) traits.program = argv[first];
        }
    }
    return traits;
}

std::vector<std::string> dataDirs() {
    auto absolute = [](const char* value) { return value && value[0] == '/'; };
    std::vector<std::string> dirs;
    const char* home = std::getenv("XDG_DATA_HOME");
    if (absolute(home)) {
        dirs.emplace_back(home);
    } else if (const char* h = std::getenv("HOME"); absolute(h)) {
        dirs.push_back(std::string(h) + "/.local/share");
    }
    const char* system = std::getenv("XDG_DATA_DIRS");
    std::vector<std::string> listed;
    for (auto& dir : split(system ? system : "", ':')) {
        if (dir[0] == '/') listed.push_back(std::move(dir));
    }
    if (listed.empty()) listed = {"/usr/local/share", "/usr/share"};
    for (auto& dir : listed) dirs.push_back(std::move(dir));
    return dirs;
}

}  // namespace qxvell::DesktopEntry
