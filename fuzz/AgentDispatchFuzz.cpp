// What the host's receive loop reads of a viewer's messages without a session: commands, draw
// repair requests and acknowledgements, and the peer address of a LAN stream.
#include <string>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/link/DrawWire.h"
#include "QXVellCore/link/Msg.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView input(data, size);
    if (auto command = Agent::parseCommand(input)) {
        if (command->id.size() > 4 * Agent::kCommandIdMax) __builtin_trap();
    }
    if (DrawWire::isValid(Msg::drawRepair, input)) {
        if (Agent::repairRects(input).size() != size / 8) __builtin_trap();
    }
    if (size >= 13) {
        (void)Agent::drawAckTaken(Data::readU32BE(input, 0), Data::readU32BE(input, 4), Data::readU32BE(input, 8),
                                  int64_t(input[12]));
    }
    if (size > 0) (void)Agent::auxIgnores(data[0]);
    (void)isPrivateLanAddress(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
