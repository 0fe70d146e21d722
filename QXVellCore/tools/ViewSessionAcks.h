#pragma once

#include "QXVellCore/tools/FileRecv.h"

namespace qxvell {

class ViewSession;

// The acknowledgements a view session's receive dispatcher keeps for the files it sends.
class ViewSessionAcks final : public FileAckSource {
public:
    explicit ViewSessionAcks(ViewSession& session) : session_(session) {}
    void resetAck() override;
    Ack readAck() override;
    Ack waitAck(uint32_t id, int64_t ms) override;

private:
    ViewSession& session_;
};

}  // namespace qxvell
