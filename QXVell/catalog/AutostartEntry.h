#pragma once
// The program's entry in the XDG autostart folder, which starts it when the user logs in: its text,
// writing and removing it, and reading back what is there. The folder is the user's, and the
// entry may have been changed by hand or by a session's settings since this program wrote it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qxvell::AutostartEntry {

inline constexpr const char* kFileName = "com.harlvoset.qxvell.desktop";
inline constexpr const char* kArgument = "--autostart";
// Larger than any entry this program writes by far; a longer file is not read.
inline constexpr size_t kMaxBytes = 64 * 1024;

enum class State {
    Missing,    // no entry
    Ours,       // starts this program and is not switched off
    Disabled,   // switched off (Hidden, or the GNOME session's own switch)
    Foreign,    // starts another program, or cannot be read as an entry
    Unreadable, // there, but not a regular file this user can read
};

// $XDG_CONFIG_HOME/autostart when that is absolute, else $HOME/.config/autostart; empty without
// either.
std::filesystem::path folder();
// The running program's absolute path.
std::string ownProgram();

// The Exec value for `program`: the path quoted by the desktop-entry rules, then the argument.
std::string execValue(const std::string& program);
// The whole entry, with its values escaped as key files need.
std::string text(const std::string& program, const std::string& name);
// An Exec value split into its arguments as a launcher does (quotes and "%%" undone); none when
// its quoting is broken.
std::optional<std::vector<std::string>> execArguments(std::string_view exec);

// What an entry's text says about `program`.
State stateOf(std::string_view text, const std::string& program);
// What the entry in `folder` says about `program`.
State state(const std::filesystem::path& folder, const std::string& program);
// The entry in `folder` is there and switched off (Hidden, or the GNOME session's own switch),
// whatever program it starts: the user turned it off in the desktop's own startup settings.
bool switchedOff(const std::filesystem::path& folder);

// Writes the entry into `folder` (made owner-only when missing) through a new temporary file that
// replaces it in one step; nothing is written through a link. Empty on success, else why not.
std::string write(const std::filesystem::path& folder, const std::string& program, const std::string& name);
// Removes the entry (a link is removed, not followed); a missing entry is no error.
std::string remove(const std::filesystem::path& folder);

}  // namespace qxvell::AutostartEntry
