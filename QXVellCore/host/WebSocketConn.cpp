#include "QXVellCore/host/WebSocketConn.h"

#include <algorithm>
#include <utility>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/host/MediaWriter.h"
#include "QXVellCore/host/WebSocketFrame.h"

namespace qxvell {

namespace {
constexpr size_t kReadChunk = 65536;
}

bool WebSocketBudget::take(size_t bytes) {
    size_t now = held_.load();
    do {
        if (bytes > max_.load() || now > max_.load() - bytes) return false;
    } while (!held_.compare_exchange_weak(now, now + bytes));
    return true;
}

std::shared_ptr<WebSocketConn> WebSocketConn::create(std::shared_ptr<TcpSocket> socket, Bytes buffered,
                                                     std::shared_ptr<WebSocketBudget> budget) {
    std::shared_ptr<WebSocketConn> conn(new WebSocketConn(std::move(socket), std::move(buffered), std::move(budget)));
    std::weak_ptr<WebSocketConn> weak = conn;
    conn->mediaWriter_ = MediaWriter::create(
        [weak](ByteView message) {
            auto self = weak.lock();
            return self ? self->sendBinary(message, kMediaWriteMs) : false;
        },
        [weak] {
            if (auto self = weak.lock()) self->abortMedia();
        });
    return conn;
}

WebSocketConn::WebSocketConn(std::shared_ptr<TcpSocket> socket, Bytes buffered, std::shared_ptr<WebSocketBudget> budget)
    : conn_(std::move(socket)), budget_(std::move(budget)), inbox_(std::move(buffered)) {
    conn_->setNoDelay(true);
    conn_->setBufferSizes(4194304, 262144);
}

WebSocketConn::~WebSocketConn() = default;

bool WebSocketConn::writeFrame(ByteView head, ByteView payload, std::optional<int64_t> deadlineMs) {
    // A video frame goes out from the caller's buffer, beside its head: never copied to join them.
    const ByteView parts[] = {head, payload};
    std::lock_guard<std::mutex> guard(sendLock_);
    const bool ok = deadlineMs ? conn_->writePartsWithTimeout(parts, *deadlineMs) : conn_->writeParts(parts);
    if (!ok) conn_->close();
    return ok;
}

bool WebSocketConn::sendBinary(ByteView payload, int64_t deadlineMs) {
    if (conn_->isClosed()) return false;
    return writeFrame(WebSocketFrame::binaryHead(payload.size()), payload, deadlineMs);
}

bool WebSocketConn::send(ByteView payload) {
    if (conn_->isClosed()) return false;
    return writeFrame(WebSocketFrame::binaryHead(payload.size()), payload, std::nullopt);
}

void WebSocketConn::sendControl(uint8_t opcode, ByteView payload) {
    if (conn_->isClosed()) return;
    writeFrame(WebSocketFrame::control(opcode, payload), {}, kMediaWriteMs);
}

void WebSocketConn::close() {
    mediaWriter_->stop();
    conn_->close();
}

bool WebSocketConn::isClosed() const { return conn_->isClosed(); }

void WebSocketConn::abortMedia() {
    Log::write("[界面] 画面转发积压，重连并请求关键帧");
    close();
}

WebSocketConn::Fill WebSocketConn::fill(size_t want, int64_t timeoutMs) {
    if (inboxAt_ > 0 && inboxAt_ == inbox_.size()) {
        inbox_.clear();
        inboxAt_ = 0;
    }
    const int64_t deadline = Clock::ms() + timeoutMs;
    while (inbox_.size() - inboxAt_ < want) {
        const int64_t left = deadline - Clock::ms();
        if (left <= 0) return Fill::timeout;
        auto got = conn_->read(kReadChunk, left);
        if (!got) {
            // End of stream or a failure: the connection is over, whoever ended it.
            close();
            return Fill::ended;
        }
        inbox_.insert(inbox_.end(), got->begin(), got->end());
    }
    return Fill::data;
}

void WebSocketConn::refuse(uint16_t code) {
    const uint8_t payload[2] = {uint8_t(code >> 8), uint8_t(code & 0xFF)};
    sendControl(WebSocketFrame::kClose, payload);
    close();
}

bool WebSocketConn::take(size_t count, int64_t timeoutMs, Bytes& out, size_t* charged) {
    // Never more memory than bytes received: a frame head may announce megabytes it never sends.
    const int64_t deadline = Clock::ms() + timeoutMs;
    overBudget_ = false;
    while (count > 0) {
        if (inboxAt_ == inbox_.size()) {
            const int64_t left = deadline - Clock::ms();
            if (left <= 0 || fill(1, left) != Fill::data) return false;
        }
        const size_t n = std::min(count, inbox_.size() - inboxAt_);
        if (charged && budget_) {
            const size_t after = out.size() + n;
            const size_t owed = after > WebSocketBudget::kFreeBytes ? after - WebSocketBudget::kFreeBytes : 0;
            if (owed > *charged) {
                if (!budget_->take(owed - *charged)) {
                    overBudget_ = true;
                    return false;
                }
                *charged = owed;
            }
        }
        out.insert(out.end(), inbox_.begin() + inboxAt_, inbox_.begin() + inboxAt_ + n);
        inboxAt_ += n;
        count -= n;
    }
    return true;
}

std::optional<Bytes> WebSocketConn::receive(int64_t timeoutMs) {
    Bytes message;
    bool open = false;       // a data frame without FIN was received
    bool text = false;       // the open message began as text
    // The budget's share of this message, given back however receive ends.
    size_t charged = 0;
    struct Refund {
        WebSocketBudget* budget;
        size_t& bytes;
        ~Refund() {
            if (budget) budget->give(bytes);
        }
    } refund{budget_.get(), charged};
    for (;;) {
        const bool pending = open || !message.empty();
        const int64_t headTimeout = pending ? kFrameTimeoutMs : timeoutMs;
        // The first byte of a head within the head time-out; once it is here, the rest of the head
        // within the frame time-out, so that a slow head never splits the stream.
        const Fill first = fill(1, headTimeout);
        if (first != Fill::data) {
            if (first == Fill::timeout && !pending && timeoutMs < kFrameTimeoutMs && !conn_->isClosed())
                return Bytes{};
            return std::nullopt;
        }
        WebSocketFrame::HeadResult parsed;
        const int64_t headDeadline = Clock::ms() + kFrameTimeoutMs;
        for (;;) {
            parsed = WebSocketFrame::parseHead(ByteView(inbox_).subspan(inboxAt_));
            if (parsed.status != WebSocketFrame::HeadStatus::incomplete) break;
            const int64_t left = headDeadline - Clock::ms();
            if (left <= 0 || fill(inbox_.size() - inboxAt_ + 1, left) != Fill::data) return std::nullopt;
        }
        if (parsed.status == WebSocketFrame::HeadStatus::tooLong) return std::nullopt;
        const WebSocketFrame::Head& head = parsed.head;
        inboxAt_ += head.size;

        const bool control = WebSocketFrame::isControl(head.opcode);
        // What the protocol forbids a client ends the connection before any payload is read: a
        // peer that breaks the framing cannot be trusted to be in step with it any more.
        const bool startsData = head.opcode == WebSocketFrame::kText || head.opcode == WebSocketFrame::kBinary;
        if (head.rsv != 0 || !WebSocketFrame::isKnownOpcode(head.opcode) || !head.masked ||
            (control && (!head.fin || head.length > 125)) ||
            (head.opcode == WebSocketFrame::kContinuation && !open) || (startsData && open)) {
            refuse(kCloseProtocol);
            return std::nullopt;
        }
        if (head.length > kMaxMessageBytes - message.size()) {
            refuse(kCloseTooBig);
            return std::nullopt;
        }
        // Every payload, control ones too, lands behind the message so far and is charged with
        // it; a control payload is then taken back out.
        const size_t at = message.size();
        if (!take(size_t(head.length), kFrameTimeoutMs, message, &charged)) {
            // Past what all connections together may hold: this one's message is too big. What
            // it held goes back before the page hears so.
            if (overBudget_) {
                budget_->give(std::exchange(charged, 0));
                refuse(kCloseTooBig);
            }
            return std::nullopt;
        }
        WebSocketFrame::unmask(MutableByteView(message).subspan(at), head.key);
        Bytes controlPayload;
        if (control) {
            controlPayload.assign(message.begin() + at, message.end());
            message.resize(at);
        }

        switch (head.opcode) {
            case WebSocketFrame::kPing:
                sendControl(WebSocketFrame::kPong, controlPayload);
                break;
            case WebSocketFrame::kPong:
                break;
            case WebSocketFrame::kClose: {
                // An empty close is answered empty; a code is echoed when it is one a peer may
                // send with a UTF-8 reason, and anything else is a protocol error.
                if (controlPayload.empty()) {
                    sendControl(WebSocketFrame::kClose, {});
                    close();
                    return std::nullopt;
                }
                const uint16_t code =
                    controlPayload.size() >= 2 ? uint16_t(controlPayload[0] << 8 | controlPayload[1]) : 0;
                if (controlPayload.size() < 2 || !WebSocketFrame::isValidCloseCode(code)) {
                    refuse(kCloseProtocol);
                } else if (!WebSocketFrame::isValidUtf8(ByteView(controlPayload).subspan(2))) {
                    refuse(kCloseBadData);
                } else {
                    refuse(code);
                }
                return std::nullopt;
            }
            default:
                if (startsData) text = head.opcode == WebSocketFrame::kText;
                if (!head.fin) {
                    open = true;
                    break;
                }
                // A text message is checked whole, so a character cut between fragments is fine.
                if (text && !WebSocketFrame::isValidUtf8(message)) {
                    refuse(kCloseBadData);
                    return std::nullopt;
                }
                return message;
        }
    }
}

}  // namespace qxvell
