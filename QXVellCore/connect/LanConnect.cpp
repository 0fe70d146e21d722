// Registering a LAN host for direct connection with its connection code, and the registered hosts
// as the viewer sees them: whether to dial directly, and the rows of its guest list.
#include <algorithm>
#include <cctype>

#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/host/VellHostJournal.h"
#include "QXVellCore/viewer/Viewer.h"

namespace qxvell {

namespace {

const char* const kBadId = "设备号不对";
const char* const kBadCode = "连接码是 8 位数字和小写字母";
const char* const kNotFound = "没找到这台设备，先扫描一下";
const char* const kNeedCode = "要输对方屏幕上的局域网连接码";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// A scan row names the host by text, or by a number written as its decimal text.
bool rowNames(const JSON::Value& row, const std::string& hostId) {
    const auto id = row.get("id");
    if (!id || !(id->isString() || id->isNumber())) return false;
    return JSON::toString(*id, "") == hostId;
}

}  // namespace

std::string LanDirect::normaliseCode(std::string_view typed) {
    while (!typed.empty() && isSpace(typed.front())) typed.remove_prefix(1);
    while (!typed.empty() && isSpace(typed.back())) typed.remove_suffix(1);
    std::string out;
    out.reserve(typed.size());
    for (char c : typed) {
        if (c == ' ' || c == '-') continue;
        out.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
}

std::string LanDirect::validateConnect(const std::string& hostId, const std::string& typedCode, bool remember) {
    if (!isLowerHex(hostId, 32)) return kBadId;
    const std::string typed = normaliseCode(typedCode);
    if (!typed.empty() && !isValidCode(typed)) return kBadCode;

    std::lock_guard<std::mutex> guard(lock);
    loadStore();
    Peer peer;
    if (auto it = peers.find(hostId); it != peers.end()) peer = it->second;
    const Known* knownEntry = nullptr;
    if (auto it = known.find(hostId); it != known.end()) knownEntry = &it->second;

    const auto row = std::find_if(scanRows.begin(), scanRows.end(),
                                  [&hostId](const JSON::Value& r) { return rowNames(r, hostId); });
    if (row != scanRows.end()) {
        peer.name = JSON::string(*row, "name", "");
        peer.ip = JSON::string(*row, "ip", "");
        peer.tcp = JSON::int_(*row, "tcp", 0);
    } else if (peer.ip.empty() && knownEntry) {
        peer.name = knownEntry->name;
        peer.ip = knownEntry->ip;
        peer.tcp = knownEntry->tcp;
    }
    if (peer.ip.empty() || peer.tcp <= 0) return kNotFound;
    if (!typed.empty()) peer.code = typed;
    const bool proof =
        isLowerHex(peer.kid, 16) || (knownEntry && isLowerHex(knownEntry->kid, 16)) || isValidCode(peer.code);
    if (!proof) return kNeedCode;
    peer.remember = remember;
    peer.open = true;
    peers[hostId] = std::move(peer);
    return {};
}

JSON::Value LanDirect::connect(const std::string& hostId, const std::string& code, bool remember) {
    host_.journal().add(journalEntry("LanDirect.connect", hostId, code, remember));
    if (const std::string error = validateConnect(hostId, code, remember); !error.empty()) {
        return JSON::Value::object({{"success", false}, {"message", error}});
    }
    Viewer& viewer = *host_.viewer();
    {
        // A session that stopped for want of a code dials again with the one just registered. Its
        // old refusal goes with it, so that the page reads this attempt's outcome, not the last one's.
        std::lock_guard<std::recursive_mutex> guard(viewer.lock);
        for (const auto& session : viewer.sessions) {
            if (session && session->wanted && session->peer == hostId) {
                session->halted = false;
                session->setError("");
            }
        }
    }
    host_.emit("vell-guests", viewer.guestList());
    JSON::Value reply =
        viewer.open(hostId, JSON::Value::object({{"on", true}, {"width", 480}, {"height", 270}, {"fps", 15}}));
    if (JSON::bool_(reply, "success", false)) reply.set("id", hostId);
    return reply;
}

JSON::Value LanDirect::forget(const std::string& hostId) {
    host_.journal().add(journalEntry("LanDirect.forget", hostId));
    {
        std::lock_guard<std::mutex> guard(lock);
        loadStore();
        peers.erase(hostId);
        if (known.erase(hostId) > 0) saveStore();
    }
    host_.emit("lan", status());
    host_.viewer()->close(hostId, -1, true);
    host_.emit("vell-guests", host_.viewer()->guestList());
    return JSON::Value::object({{"success", true}});
}

void LanDirect::dropCredential(const std::string& hostId) {
    std::lock_guard<std::mutex> guard(lock);
    loadStore();
    if (auto it = peers.find(hostId); it != peers.end()) {
        it->second.kid.clear();
        it->second.cred.clear();
    }
    if (known.erase(hostId) > 0) saveStore();
}

bool LanDirect::peerOpen(const std::string& hostId) {
    if (hostId.size() != 32) return false;
    std::lock_guard<std::mutex> guard(lock);
    const auto it = peers.find(hostId);
    return it != peers.end() && it->second.open;
}

std::vector<JSON::Value> LanDirect::guestRows() {
    std::vector<JSON::Value> rows;
    std::lock_guard<std::mutex> guard(lock);
    // The map is ordered by host id already.
    for (const auto& [id, peer] : peers) {
        if (!peer.open) continue;
        rows.push_back(JSON::Value::object(
            {{"id", id}, {"name", peer.name}, {"code", ""}, {"expires_at", 0}, {"lan", true}}));
    }
    return rows;
}

}  // namespace qxvell
