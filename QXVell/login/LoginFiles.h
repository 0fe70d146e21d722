#pragma once
// The two files a user's desktop program leaves for the root login-window agent, and the checks
// root makes before it believes them: both are written by a user, so for root they are outside
// bytes. A file is taken only when it is a regular file (a link, a pipe or a device is refused
// without being followed or waited on), owned by the expected user and not writable by anybody
// else; the credential must be owner-only as well. Nothing here logs or blocks.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qxvell::LoginFiles {

enum class Check {
    Ok,
    Missing,      // nothing there (or no way to it)
    NotRegular,   // a link, folder, pipe, device or socket
    WrongOwner,   // owned by somebody other than the expected user
    WrongMode,    // writable by others, or (for the credential) readable by others
    TooLarge,     // longer than the reader takes
    Unreadable,   // opened, but reading failed
};

// Why a file was refused, as the agent's log line says it; empty for Ok.
std::string reason(Check check);

struct Read {
    Check check = Check::Missing;
    std::string content;  // set when check is Ok
};

// Reads `path` when it passes: a regular file owned by `owner`, of at most `maxBytes`, whose
// permission bits intersect none of `forbidden` (07177 asks for owner read and write at most,
// 022 for nobody else writing). The last component is opened without following links and
// without waiting on a pipe; the checks look at the opened file itself.
Read readChecked(const std::filesystem::path& path, uid_t owner, unsigned forbidden, size_t maxBytes);

inline constexpr unsigned kCredentialForbidden = 07177;  // exactly owner read/write (0600) at most
inline constexpr unsigned kHeartbeatForbidden = 022;
inline constexpr size_t kCredentialMaxBytes = 64 * 1024;
inline constexpr size_t kHeartbeatMaxBytes = 256;

// What the agent takes from the credential.
struct Credential {
    std::string token;
    std::string installId;
    std::string deviceName;
    bool allowControl = true;
    std::string version = "1.0.0";
};

// Usable only as a JSON object whose "token" is not empty and whose "installId" is exactly 32
// characters long; the other fields take their defaults when missing or of another type.
std::optional<Credential> parseCredential(std::string_view text);

// The credential file's text: compact JSON with the keys in sorted order.
std::string credentialText(bool allowControl, const std::string& deviceName, const std::string& installId,
                           const std::string& token, const std::string& version);

// The heartbeat's number: white space and line ends around it are trimmed, then a decimal
// integer with an optional sign that fits in 64 bits; none otherwise.
std::optional<int64_t> parseHeartbeat(std::string_view text);

inline constexpr int64_t kHeartbeatFreshSeconds = 30;
inline constexpr int64_t kHeartbeatFutureSeconds = 60;
// Alive when now minus the value is below 30 s and the value is at most 60 s ahead of now (a
// clock stepped back would otherwise keep a stale value alive for good). Never overflows.
bool heartbeatFresh(int64_t value, int64_t nowSeconds);

// A user id record: one decimal number, trimmed; none otherwise.
std::optional<uid_t> parseUid(std::string_view text);

}  // namespace qxvell::LoginFiles
