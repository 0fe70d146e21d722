// The desktop program's heartbeat as root's login-window agent reads it on every tick: checked on
// disk, parsed, and judged fresh or stale against a clock the input also picks.
#include <unistd.h>

#include <cstring>
#include <string>

#include "QXVell/login/LoginFiles.h"
#include "ScratchFile.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int64_t now = 0;
    if (size >= sizeof now) {
        std::memcpy(&now, data, sizeof now);
        data += sizeof now;
        size -= sizeof now;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto value = LoginFiles::parseHeartbeat(text)) {
        if (LoginFiles::parseHeartbeat(std::to_string(*value)) != value) __builtin_trap();
        const __int128 age = static_cast<__int128>(now) - *value;
        if (LoginFiles::heartbeatFresh(*value, now) != (age < 30 && age >= -60)) __builtin_trap();
    }
    const fuzz::ScratchFile file("alive", "alive");
    const std::string& path = file.path();
    if (!file.plant(data, size, 0644)) return 0;
    const auto read =
        LoginFiles::readChecked(path, ::geteuid(), LoginFiles::kHeartbeatForbidden, LoginFiles::kHeartbeatMaxBytes);
    const auto expected = size > LoginFiles::kHeartbeatMaxBytes ? LoginFiles::Check::TooLarge : LoginFiles::Check::Ok;
    if (read.check != expected || (expected == LoginFiles::Check::Ok && read.content != text)) __builtin_trap();
    return 0;
}
