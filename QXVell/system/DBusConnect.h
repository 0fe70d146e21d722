#pragma once
// A private connection to a message bus by its address, made within a deadline. Connecting
// includes the bus's authentication and Hello, which a stuck bus would never answer: it runs
// asynchronously on a private context of the calling thread and is cancelled at the deadline.
#include <cstdint>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace qxvell::DBusConnect {

// A new reference, or null when the bus cannot be reached in time.
GDBusConnection* within(const std::string& address, int64_t timeoutMs);

}  // namespace qxvell::DBusConnect
