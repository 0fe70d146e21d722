#include "QXVellCore/tools/ViewSessionAcks.h"

#include <chrono>

#include "QXVellCore/viewer/ViewSession.h"

namespace qxvell {

void ViewSessionAcks::resetAck() {
    std::lock_guard<std::mutex> guard(session_.ackLock);
    session_.ackId = 0;
    session_.ackState = 0;
}

FileAckSource::Ack ViewSessionAcks::readAck() {
    std::lock_guard<std::mutex> guard(session_.ackLock);
    return Ack{session_.ackId, session_.ackState, session_.ackBytes, session_.ackText};
}

FileAckSource::Ack ViewSessionAcks::waitAck(uint32_t id, int64_t ms) {
    std::unique_lock<std::mutex> guard(session_.ackLock);
    session_.ackChanged.wait_for(guard, std::chrono::milliseconds(ms),
                                 [&] { return isFinal(Ack{session_.ackId, session_.ackState, 0, {}}, id); });
    return Ack{session_.ackId, session_.ackState, session_.ackBytes, session_.ackText};
}

}  // namespace qxvell
