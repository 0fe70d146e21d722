#pragma once
// Connections and calls on the message buses, each within a deadline, all on one shared GLib
// context that is made once. GLib makes a fresh context (and with it a wakeup descriptor) for
// every synchronous call and aborts the process when it cannot have that descriptor; here a call
// made while descriptors run short fails instead, and the process runs on.
//
// Connecting includes the bus's authentication and Hello, which a stuck bus would never answer:
// it runs asynchronously and is cancelled at the deadline. Calls on the shared context take
// turns; each is bounded by its own deadline.
#include <cstdint>
#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GVariantType GVariantType;
typedef struct _GUnixFDList GUnixFDList;

namespace qxvell::DBusConnect {

// A new reference, or null when the bus cannot be reached in time or descriptors are short.
GDBusConnection* within(const std::string& address, int64_t timeoutMs);

// The reply of one method call (checked against replyType when given), or null with the bus's
// message (or the reason it was not sent) in `error`. `params` is consumed when floating, as
// GLib's calls do. With `fds`, the descriptors the reply carries (a new list, or null).
GVariant* call(GDBusConnection* conn, const char* bus, const char* path, const char* iface, const char* method,
               GVariant* params, const GVariantType* replyType, int timeoutMs, std::string* error,
               GUnixFDList** fds = nullptr);

// True when at least `count` more descriptors could be opened now.
bool descriptorsLeft(int count);

}  // namespace qxvell::DBusConnect
