#include "QXVellServices/ServerChannel.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "QXVellCore/foundation/TcpSocket.h"

namespace qxvell::services {

ServerChannel::ServerChannel(TcpSocket& socket, ssl_ctx_st* context, Options options)
    : socket_(socket), options_(options), tls_(context != nullptr) {
    if (!context) return;
    ssl_ = SSL_new(context);
    if (ssl_) SSL_set_fd(ssl_, socket_.fd());
}

ServerChannel::~ServerChannel() { SSL_free(ssl_); }

bool ServerChannel::open() {
    if (!tls_) return true;
    if (!ssl_) return false;
    if (options_.timeoutMs > 0) {
        timeval limit{options_.timeoutMs / 1000, suseconds_t(options_.timeoutMs % 1000 * 1000)};
        setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(socket_.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    return SSL_accept(ssl_) == 1;
}

std::optional<Bytes> ServerChannel::read(size_t max, int64_t timeoutMs) {
    if (!ssl_) return socket_.read(max, timeoutMs);
    if (SSL_pending(ssl_) == 0) {
        const int ready = pollSocket(socket_.fd(), true, timeoutMs);
        if (ready < 0) return std::nullopt;
        if (ready == 0) return Bytes{};
    }
    Bytes buffer(max);
    const int n = SSL_read(ssl_, buffer.data(), int(max));
    if (n > 0) {
        buffer.resize(size_t(n));
        return buffer;
    }
    if (SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ) return Bytes{};  // a record without data
    return std::nullopt;
}

bool ServerChannel::write(ByteView bytes) {
    if (!ssl_) return options_.timeoutMs > 0 ? socket_.writeWithTimeout(bytes, options_.timeoutMs) : socket_.write(bytes);
    const bool written = bytes.empty() || SSL_write(ssl_, bytes.data(), int(bytes.size())) == int(bytes.size());
    if (options_.closeAfterWrite) SSL_shutdown(ssl_);
    return written;
}

}  // namespace qxvell::services
