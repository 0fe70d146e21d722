#include "QXVell/catalog/AutostartEntry.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "QXVellCore/foundation/FileIO.h"

namespace qxvell::AutostartEntry {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGroup = G_KEY_FILE_DESKTOP_GROUP;
// Characters that make a launcher read an unquoted argument differently.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// Characters a backslash must precede inside a quoted argument.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

struct KeyFileFree {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
struct GFree {
    void operator()(void* p) const { g_free(p); }
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// "%%" is a literal percent sign; any other field code stays as written.
std::string percentsUndone(const std::string& arg) {
    std::string out;
    for (size_t i = 0; i < arg.size(); ++i) {
        out += arg[i];
        if (arg[i] == '%' && i + 1 < arg.size() && arg[i + 1] == '%') ++i;
    }
    return out;
}

// A key file's string value: backslashes and control characters escaped, a leading space kept.
std::string escapedValue(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == ' ' && i == 0) {
            out += "\\s";
        } else {
            out += c;
        }
    }
    return out;
}

std::string reason(const std::string& what, const fs::path& path, int error) {
    return what + " " + path.string() + "：" + std::strerror(error);
}

}  // namespace

fs::path folder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') return fs::path(config) / "autostart";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return fs::path(home) / ".config" / "autostart";
    return {};
}

std::string ownProgram() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.string();
}

std::string execValue(const std::string& program) {
    // Control characters are quoted too: a key file drops white space at a value's ends.
    const bool quote = program.find_first_of(kReserved) != std::string::npos ||
                       std::any_of(program.begin(), program.end(), [](char c) { return c == 0x7f || (c >= 0 && c < 0x20); });
    std::string out = quote ? "\"" : "";
    for (const char c : program) {
        if (quote && kEscapedInQuotes.find(c) != std::string_view::npos) out += '\\';
        out += c;
        if (c == '%') out += '%';
    }
    if (quote) out += '"';
    return out + " " + kArgument;
}

std::string text(const std::string& program, const std::string& name) {
    return std::string("[Desktop Entry]\n") + "Type=Application\n" + "Name=" + escapedValue(name) + "\n" +
           "Exec=" + escapedValue(execValue(program)) + "\n" + "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::vector<std::string>> execArguments(std::string_view exec) {
    std::vector<std::string> args;
    size_t i = 0;
    while (true) {
        while (i < exec.size() && blank(exec[i])) ++i;
        if (i == exec.size()) break;
        std::string arg;
        if (exec[i] == '"') {
            ++i;
            bool closed = false;
            while (i < exec.size()) {
                const char c = exec[i];
                if (c == '\\' && i + 1 < exec.size() && kEscapedInQuotes.find(exec[i + 1]) != std::string_view::npos) {
                    arg += exec[i + 1];
                    i += 2;
                } else if (c == '"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    arg += c;
                    ++i;
                }
            }
            // A quoted argument is the whole argument.
            if (!closed || (i < exec.size() && !blank(exec[i]))) return std::nullopt;
        } else {
            while (i < exec.size() && !blank(exec[i])) {
                if (exec[i] == '"') return std::nullopt;
                arg += exec[i++];
            }
        }
        args.push_back(percentsUndone(arg));
    }
    return args;
}

// Hidden, or the GNOME session's own switch off; a value that is not a boolean switches nothing off.
static bool offIn(GKeyFile* file) {
    const bool hidden = g_key_file_get_boolean(file, kGroup, "Hidden", nullptr) == TRUE;
    GError* error = nullptr;
    const bool gnomeOff = !g_key_file_get_boolean(file, kGroup, "X-GNOME-Autostart-enabled", &error) && !error;
    g_clear_error(&error);
    return hidden || gnomeOff;
}

State stateOf(std::string_view text, const std::string& program) {
    std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
    if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) return State::Foreign;
    std::unique_ptr<char, GFree> exec(g_key_file_get_string(file.get(), kGroup, "Exec", nullptr));
    const auto args = exec ? execArguments(exec.get()) : std::nullopt;
    if (!args || args->empty() || args->front() != program) return State::Foreign;
    if (offIn(file.get())) return State::Disabled;
    return State::Ours;
}

State state(const fs::path& folder, const std::string& program) {
    if (folder.empty()) return State::Unreadable;
    // A pipe or a device in its place never blocks the reader.
    std::string entry;
    switch (FileIO::readRegular(folder / kFileName, kMaxBytes, entry, FileIO::Links::follow)) {
    case FileIO::ReadStatus::ok:
        return stateOf(entry, program);
    case FileIO::ReadStatus::missing:
        return State::Missing;
    default:
        return State::Unreadable;
    }
}

bool switchedOff(const fs::path& folder) {
    if (folder.empty()) return false;
    std::string entry;
    if (FileIO::readRegular(folder / kFileName, kMaxBytes, entry, FileIO::Links::follow) != FileIO::ReadStatus::ok)
        return false;
    std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
    return g_key_file_load_from_data(file.get(), entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr) &&
           offIn(file.get());
}

std::string write(const fs::path& folder, const std::string& program, const std::string& name) {
    if (folder.empty()) return "找不到用户的配置文件夹（没有 HOME）";
    if (program.empty() || program.front() != '/') return "找不到程序自己的路径";
    if (!FileIO::makeDirectories(folder, FileIO::kPrivateFolder)) return reason("建不了", folder, errno);
    const std::string body = text(program, name);
    const fs::path entry = folder / kFileName;
    errno = 0;
    if (!FileIO::replace(entry, ByteView(reinterpret_cast<const uint8_t*>(body.data()), body.size()), 0644))
        return reason("写不进", folder, errno ? errno : EIO);
    return "";
}

std::string remove(const fs::path& folder) {
    if (folder.empty()) return "找不到用户的配置文件夹（没有 HOME）";
    const fs::path entry = folder / kFileName;
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT) return reason("删不掉", entry, errno);
    return "";
}

}  // namespace qxvell::AutostartEntry
