#pragma once
// Names of files a viewer sends to this machine: the sender chooses them, so they are cleaned into
// a path relative to the receive folder (or refused) before anything touches the file system, and
// a received file never replaces one that is already there.
#include <filesystem>
#include <optional>
#include <string>

namespace qxvell {

// Longest received name, in characters, and most folders deep it may reach.
inline constexpr size_t kReceivedPathMaxCharacters = 240;
inline constexpr size_t kReceivedPathMaxComponents = 16;
// The file system's limit on one name, in bytes.
inline constexpr size_t kReceivedNameMaxBytes = 255;

// The clean relative path ("/"-joined components, blanks trimmed from each), or none when the
// name must be refused: empty, too long, too deep, absolute, with an empty, "." or ".." component,
// a colon, a control character, a component over 255 bytes, or not UTF-8.
std::optional<std::string> sanitizeReceivedPath(const std::string& name);

// True when the text holds a character below U+0020.
bool hasControlCharacter(const std::string& text);

// The path when nothing is there, else the first free "name (n).ext" for n = 2 ... 999, else
// "name (8 random hex digits).ext" unchecked. A look only: `createUniqueFile` is what claims one.
std::string uniqueFilePath(const std::string& path);

// A file created for a reception; closes its descriptor unless released.
class FreshFile {
public:
    FreshFile() = default;
    FreshFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~FreshFile();
    FreshFile(FreshFile&& other) noexcept;
    FreshFile& operator=(FreshFile&& other) noexcept;
    FreshFile(const FreshFile&) = delete;
    FreshFile& operator=(const FreshFile&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Hands the descriptor over to the caller, who closes it.
    int release();

private:
    int fd_ = -1;
    std::string path_;
};

// Creates a new file at the path, or at the next free variant in the order of `uniqueFilePath`,
// never opening one that exists (nor following a link at the last step): two receptions of the
// same name end with two files. Permissions as the umask leaves them. None when no name could be
// created for another reason than an existing one.
std::optional<FreshFile> createUniqueFile(const std::string& path);

}  // namespace qxvell
