#pragma once
// Two ends of a session link over memory for file transfer tests: `rx` receives into a folder on
// `near`'s reader thread when started, and `acks` collects what comes back on `far`'s reader.
// Without start() the test drives the receiver by hand and reads `far` itself.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/FileRecv.h"
#include "support/MemoryStream.h"

namespace qxvell::test {

inline Bytes openBody(uint32_t id, const JSON::Value& message) {
    Bytes out;
    Data::appendU32BE(out, id);
    Data::append(out, JSON::encode(message));
    return out;
}

inline Bytes dataBody(uint32_t id, uint64_t offset, const std::string& bytes) {
    Bytes out = FileWire::dataHeader(id, offset);
    Data::append(out, bytes);
    return out;
}

struct Ack {
    uint32_t id = 0;
    int state = 0;
    uint64_t bytes = 0;
    std::string text;
};

inline Ack parseAck(const Bytes& body) {
    return Ack{Data::readU32BE(body, 0), body[4], Data::readU64BE(body, 5), Data::utf8Text(body, 13)};
}

class FilePipe {
public:
    FilePipe() {
        auto [a, b] = MemoryStream::pair();
        const Bytes k1(32, 1), k2(32, 2);
        near = Link::init(a, "relay", k1, k2);
        far = Link::init(b, "relay", k2, k1);
    }
    ~FilePipe() {
        near->close();
        far->close();
        if (nearReader.joinable()) nearReader.join();
        if (farReader.joinable()) farReader.join();
    }
    FilePipe(const FilePipe&) = delete;
    FilePipe& operator=(const FilePipe&) = delete;

    // Receives every file message `far` sends into `folder`; fills `acks` from what `near` answers.
    void start(const std::filesystem::path& folder) {
        nearReader = std::thread([this, folder] {
            while (auto m = near->receive(600000)) {
                if (m->kind == Msg::fileOpen) rx.open(*near, m->body, folder.string());
                if (m->kind == Msg::fileData) rx.write(*near, m->body);
                if (m->kind == Msg::fileEnd) {
                    if (auto saved = rx.finish(*near, m->body)) saved_.push_back(*saved);
                }
            }
        });
        farReader = std::thread([this] {
            while (auto m = far->receive(600000)) {
                if (m->kind == Msg::fileAck) acks.update(m->body);
            }
        });
    }

    // The next acknowledgement `near` sent, none when a marker `near` sends after it comes first.
    std::optional<Ack> nextAck() {
        near->send(Msg::ping, {}, Bytes{1});
        auto m = far->receive(10000);
        if (!m || m->kind != Msg::fileAck) return std::nullopt;
        auto ack = parseAck(m->body);
        auto marker = far->receive(10000);
        EXPECT_TRUE(marker && marker->kind == Msg::ping);
        return ack;
    }

    std::shared_ptr<Link> near, far;
    FileRecv rx;
    FileAcks acks;
    std::vector<std::string> saved_;  // receiver thread only until joined

private:
    std::thread nearReader, farReader;
};

}  // namespace qxvell::test
