// A message cache file as it may be found on disk, read by a signed-in host: only dictionaries
// with an id of 1 or more are taken, a file that is not a JSON array reads as empty and is kept
// aside, and the next store writes a valid file of at most 2000 messages in ascending order.
#include <filesystem>
#include <fstream>

#include "FuzzHost.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/diag/Feedback.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/FileIO.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::HostWorld& world = fuzz::lastingWorld<fuzz::HostWorld>();
    static int64_t uid = 0;
    Feedback& feedback = *world.host->feedback();
    const ByteView bytes(data, size);

    const auto parsed = Feedback::parseCache(bytes);
    if (parsed) {
        for (const auto& [id, message] : *parsed) {
            if (id < 1 || !message.isObject() || JSON::int_(message, "id", 0) != id) __builtin_trap();
        }
    }

    // A new user each time, so that the file is read afresh.
    ++uid;
    const auto path = feedback.cacheFile(uid);
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    {
        std::lock_guard<std::mutex> guard(world.host->account()->lock);
        world.host->account()->token = "t";
        world.host->account()->userId = uid;
    }
    const JSON::Value listed = feedback.handleRoute("GET", "/api/feedback/cache", JSON::Value::object(), JSON::Value::object());
    const int64_t count = JSON::int_(listed, "count", -1);
    if (count != (parsed ? int64_t(parsed->size()) : 0)) __builtin_trap();
    if (JSON::array(listed, "messages").size() > size_t(Feedback::kListDefault)) __builtin_trap();
    if (!parsed && !std::filesystem::exists(path.string() + ".bad")) __builtin_trap();

    const JSON::Value one = JSON::Value::array({JSON::Value::object({{"id", 1}, {"text", "x"}})});
    feedback.handleRoute("POST", "/api/feedback/cache", JSON::Value::object(), JSON::Value::object({{"messages", one}}));
    const auto written = FileIO::read(path);
    if (!written) __builtin_trap();
    const auto reread = Feedback::parseCache(*written);
    if (!reread || reread->empty() || reread->size() > Feedback::kMaxCachedMessages) __builtin_trap();
    if (JSON::encode(*JSON::parse(*written)) != *written) __builtin_trap();

    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    std::filesystem::remove(path.string() + ".bad", ignored);
    return 0;
}
