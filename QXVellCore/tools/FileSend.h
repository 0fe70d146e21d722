#pragma once
// Sends one local file over a session link and waits for the receiver's final acknowledgement.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace qxvell {

// How long a sender waits for the final acknowledgement of a file it sent.
inline constexpr int64_t kFileAckWaitMs = 60000;

class FileAckSource;
class FileJob;
class Link;

namespace JSON {
class Value;
}

// Whether the last component of a path may be a link: never for a path a peer chose.
enum class FileLinks { follow, refuse };

// Only a regular file is sent: a named pipe, device or socket is refused at once as unreadable.
// Blocks the calling thread for the whole transfer. The empty text when the receiver saved the
// file, else the reason to show the user. `extra` keys are written over "name" and "size" in the
// open message. What is sent is the file as long as it was when opened: bytes that grow it later
// are left out. `progress` (optional) runs after each data message and about once a second while
// waiting for the acknowledgement, which wakes the sender as it arrives.
std::string sendFile(Link& link, FileAckSource& acks, FileJob& job, const std::string& path, const std::string& name,
                     const JSON::Value& extra, uint32_t id, const std::function<void()>& progress = {},
                     FileLinks links = FileLinks::follow);

// The two halves of sendFile, for a sender that keeps several files in flight: the file up to its
// end message (the empty text when all of it went out), and the wait for its final
// acknowledgement (the empty text when the receiver saved it).
std::string sendFileAhead(Link& link, FileAckSource& acks, FileJob& job, const std::string& path,
                          const std::string& name, const JSON::Value& extra, uint32_t id,
                          const std::function<void()>& progress = {}, FileLinks links = FileLinks::follow);
std::string awaitSaved(Link& link, FileAckSource& acks, FileJob& job, uint32_t id,
                       const std::function<void()>& progress = {});
// The wait for the final acknowledgement of a file that went out whole, which a cancel does not
// cut short: the receiver keeps such a file, and only its acknowledgement says whether it did.
// The empty text when it saved the file, its reason when it refused it; none when no final
// acknowledgement came within `ms`, before the link died, or before `stop` fired.
std::optional<std::string> awaitSettled(Link& link, FileAckSource& acks, uint32_t id, int64_t ms,
                                        const std::stop_token& stop);

// The last part of a path, trailing slashes aside: "/a/b/" gives "b", "/" gives "".
std::string baseName(const std::string& path);
// Why a file cannot be sent, from the error of opening it (0: it opened) and what the name is
// (none: unknown).
std::string unreadableReason(int err, std::optional<mode_t> mode);

}  // namespace qxvell
