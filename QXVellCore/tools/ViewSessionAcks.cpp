#include "QXVellCore/tools/ViewSessionAcks.h"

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

}  // namespace qxvell
