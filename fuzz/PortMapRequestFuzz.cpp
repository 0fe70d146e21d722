// Requests of the page to "/api/portmap" and stored "portMaps" values, on a host whose listeners
// never open: every open attempt fails with an error number of the input's choosing, so no port
// is bound and no listener thread starts. Each input is a run of records, a selector byte and a
// body: 0 a POST with the body as JSON, 1 a GET, 2 a stored list cleaned as at start, 3 the end of
// a channel with the body as its reason, 4 the tick's retry at a later time. New ids are random,
// so an "id" of "#n" in a request stands for the id of the n-th mapping. After every record
// the mappings keep their rules: at most 50, each valid, no id or protocol and local port twice,
// the setting equal to the list; every cleaned list is valid and cleans to itself.
#include <cerrno>
#include <set>
#include <string>

#include "FuzzHost.h"
#include "FuzzInput.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/tunnels/PortMap.h"

using namespace qxvell;

namespace {

constexpr int kErrors[] = {EADDRINUSE, EACCES, EPERM, EADDRNOTAVAIL, EINVAL};

struct Bench : fuzz::HostWorld {
    Bench() {
        host->portmap()->openSocket = [this](const std::string&, const std::string&, int) {
            return PortMap::Opened{nullptr, nullptr, kErrors[error % 5]};
        };
        host->portmap()->start();
    }
    unsigned error = 0;  // set by the fuzzing thread; the tick retries every 10 s with the same rule
};

void checkList(const JSON::Value& list) {
    if (!list.isArray() || list.size() > PortMap::kMaxMaps) __builtin_trap();
    std::set<std::string> ids, keys;
    for (const auto& entry : list.elements()) {
        if (!PmMap::validate(entry).empty()) __builtin_trap();
        if (PmMap::normalize(entry) != entry) __builtin_trap();
        if (!ids.insert(JSON::string(entry, "id", "")).second) __builtin_trap();
        if (!keys.insert(JSON::string(entry, "proto", "") + ":" + std::to_string(JSON::int_(entry, "localPort", 0))).second) {
            __builtin_trap();
        }
    }
}

void checkReply(const JSON::Value& reply) {
    if (!reply.isObject() || !JSON::isBool(reply.get("success").value_or(JSON::Value()))) __builtin_trap();
    if (!JSON::bool_(reply, "success", false) && JSON::string(reply, "message", "").empty()) __builtin_trap();
}

void checkService(PortMap& portmap, Settings& settings) {
    JSON::Value stored = JSON::Value::array();
    {
        std::lock_guard<std::mutex> guard(portmap.lock);
        for (const auto& map : portmap.maps) {
            if (map->listening || map->tcp || map->udp) __builtin_trap();
            stored.push(map->json());
        }
    }
    checkList(stored);
    if (JSON::array(settings.snapshot(), "portMaps") != stored) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Bench* bench = &fuzz::lastingWorld<Bench>();
    PortMap& portmap = *bench->host->portmap();
    Settings& settings = *bench->host->settings();
    fuzz::Records records(data, size);
    while (auto record = records.next()) {
        if (record->empty()) continue;
        const uint8_t selector = (*record)[0];
        const ByteView body = record->subspan(1);
        bench->error = selector >> 4;
        switch (selector & 7) {
            case 0: {
                JSON::Value request = JSON::parseObject(body).value_or(JSON::Value::object());
                const std::string id = JSON::string(request, "id", "");
                if (id.size() == 2 && id[0] == '#') {
                    std::lock_guard<std::mutex> guard(portmap.lock);
                    if (!portmap.maps.empty()) request.set("id", portmap.maps[size_t(id[1]) % portmap.maps.size()]->id);
                }
                checkReply(portmap.handle("POST", request));
                break;
            }
            case 1:
                checkReply(portmap.handle("GET", JSON::Value::object()));
                break;
            case 2: {
                const JSON::Value cleaned = PmMap::loadList(JSON::parse(body).value_or(JSON::Value()));
                checkList(cleaned);
                if (PmMap::loadList(cleaned) != cleaned) __builtin_trap();
                break;
            }
            case 3: {
                std::string tag;
                {
                    std::lock_guard<std::mutex> guard(portmap.lock);
                    if (!portmap.maps.empty()) tag = portmap.maps[body.size() % portmap.maps.size()]->id;
                }
                portmap.channelEnded(tag, std::string(body.begin(), body.end()));
                break;
            }
            case 4:
                if (!portmap.retryDue(Clock::ms() + PortMap::kRetryMaxMs)) __builtin_trap();
                break;
            default:
                break;
        }
        checkService(portmap, settings);
    }
    // The next input starts without mappings.
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> guard(portmap.lock);
        for (const auto& map : portmap.maps) ids.push_back(map->id);
    }
    for (const auto& id : ids) checkReply(portmap.handle("POST", JSON::Value::object({{"op", "remove"}, {"id", id}})));
    if (JSON::array(settings.snapshot(), "portMaps") != JSON::Value::array()) __builtin_trap();
    bench->platform->clearRecords();
    return 0;
}
