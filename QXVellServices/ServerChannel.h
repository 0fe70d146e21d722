#pragma once
// One accepted connection's byte pipe on the server side, plain or TLS. The servers that use it
// differ in two ways, given as options: whether a plain write and the TLS handshake have a time
// limit of their own, and whether a TLS reply closes the session (one request per connection).
#include <cstdint>
#include <optional>

#include "QXVellCore/foundation/Bytes.h"

struct ssl_st;
struct ssl_ctx_st;

namespace qxvell {
class TcpSocket;
}

namespace qxvell::services {

class ServerChannel {
public:
    struct Options {
        // Bounds the TLS handshake and each plain write; 0: only the socket's own limits (a
        // stalled handshake then ends when the server shuts the socket down).
        int64_t timeoutMs = 0;
        // A TLS write ends with the close notice: the server answers once and hangs up.
        bool closeAfterWrite = false;
    };

    // A TLS channel when `context` is given, else a plain one.
    ServerChannel(TcpSocket& socket, ssl_ctx_st* context, Options options);
    ~ServerChannel();
    ServerChannel(const ServerChannel&) = delete;
    ServerChannel& operator=(const ServerChannel&) = delete;

    // A plain channel is ready at once; a TLS one after its handshake.
    bool open();
    // Up to `max` bytes; empty when nothing came within the time-out (or a TLS record carried no
    // data); none at the end of the stream or on an error.
    std::optional<Bytes> read(size_t max, int64_t timeoutMs);
    bool write(ByteView bytes);

private:
    TcpSocket& socket_;
    const Options options_;
    const bool tls_;
    ssl_st* ssl_ = nullptr;
};

}  // namespace qxvell::services
