// Datagrams as they reach the rendezvous probe ports: whatever is taken as a registration or a
// NAT probe must be exactly what the builders make of it.
#include <cstdlib>

#include "QXVellCore/connect/RendezvousRecord.h"

using namespace qxvell;
namespace Dgram = RendezvousDatagram;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView in(data, size);
    const auto probe = Dgram::parseProbe(in);
    if (!probe) return 0;
    if (probe->token.size() != Dgram::kTokenSize) std::abort();
    const Bytes again = probe->kind == Dgram::kRegister ? Dgram::registration(probe->token)
                                                        : Dgram::natProbe(probe->token, probe->index);
    if (again != Bytes(in.begin(), in.end())) std::abort();
    return 0;
}
