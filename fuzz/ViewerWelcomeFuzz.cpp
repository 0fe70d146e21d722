// The viewer's side of the link handshake, fed what a host sends back: after the viewer's link
// hello and hello, the host's end seals the frames the input describes (or, when the input's
// first byte is 0, the rest goes on the stream as raw bytes). The handshake must end, keep the
// session's state coherent and never read past what arrived.

#include <cstdlib>

#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/viewer/ViewSession.h"
#include "QXVellCore/viewer/Viewer.h"
#include "fuzz/BufferStream.h"
#include "fuzz/SealedFrames.h"
#include "fuzz/FuzzHost.h"

using namespace qxvell;

namespace {

const Bytes kToHost(32, 3);
const Bytes kToViewer(32, 4);
constexpr const char* kSid = "0123456789abcdef";

using World = fuzz::HostWorld;

World& world() { return fuzz::lastingWorld<World>(); }

Bytes sealedFrames(ByteView input) { return fuzz::sealedFrames(input, kToViewer, kToHost); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    const ByteView input(data, size);
    if (input.empty()) return 0;
    const Bytes replies = input[0] == 0 ? Bytes(input.begin() + 1, input.end()) : sealedFrames(input.subspan(1));
    auto stream = std::make_shared<fuzz::BufferStream>(replies);
    auto session = ViewSession::init(0, std::string(32, 'b'), "view", JSON::Value::object(), -1);
    const auto placeholder = session->link.get();
    const bool ok = session->handshake(stream, "lan", kSid, kToHost, kToViewer, *w.host->viewer());
    if (!session->welcomed) std::abort();
    if (ok != (session->path() == "lan")) std::abort();
    if (ok != (session->link.get() != placeholder)) std::abort();
    if (!session->welcome.get().isObject()) std::abort();
    return 0;
}
