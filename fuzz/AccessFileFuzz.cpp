// An arbitrary "access.json": loaded by a fresh access component, shown, and kept up while signed
// in (no account service is reachable, so renewals fail without a request).
#include "HostForFuzz.h"
#include "QXVellCore/connect/Access.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Settings.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VellHost& host = fuzz::host();
    {
        std::lock_guard<std::mutex> guard(host.account()->lock);
        host.account()->token = "fuzz-token";
    }
    FileIO::replace(host.settings()->directory() / Access::kFileName, ByteView(data, size), FileIO::kPrivateFile);
    Access access(host);
    (void)access.status();
    access.upkeep();
    (void)access.status();
    (void)access.isRevoked("x");
    host.journal().clear();
    return 0;
}
