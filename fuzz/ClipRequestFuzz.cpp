// A controller's clipboard operation (message kind 68) as the host reads it.
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/JSON.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto body = JSON::parseObject(ByteView(data, size));
    if (!body) return 0;
    const auto request = Agent::parseClipRequest(*body);
    if (request.op == Agent::ClipRequest::Op::offer && (request.kind < 0 || request.kind > 3)) __builtin_trap();
    return 0;
}
