// The state files a start acts on, as they may be found on disk: the local mute's marker and
// "hdr-saved.json", each through its restore against outputs and displays kept in memory. Neither
// may switch an output or a display the file does not name, nor switch anything off. And the
// note of what a killed run left on the X server: only our monitor names and real keycodes
// come out of it, and what it gives is written back the same.
//
// Input: records (FuzzInput.h): the marker, the saved-display file, one byte of which displays
// are attached, then the X server note.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "QXVell/audio/PulseLocalMute.h"
#include "QXVell/capture/HdrSwitch.h"
#include "QXVell/capture/X11LeftoversRecord.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/JSON.h"
#include "FuzzInput.h"
#include "support/FakeHdrBackend.h"
#include "support/FakeMuteBackend.h"

using namespace qxvell;

namespace {

const std::filesystem::path& folder() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "qxvell-fuzz-state-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        return std::filesystem::path(pattern);
    }();
    return dir;
}

void put(const std::filesystem::path& path, ByteView bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out.flush()) std::abort();
}

void restoreMarker(ByteView marker) {
    const std::string path = (folder() / "audio-mute.flag").string();
    put(path, marker);
    auto* outputs = new test::FakeMuteBackend();
    outputs->with([](auto& s) {
        s.outputs[1] = {"Speakers", "spk", {{0, true}}};
        s.outputs[2] = {"Headphones", "hp", {{1, true}, {2, true}}};
        s.outputs[3] = {"", "", {{0, true}}};
        s.defaultOutput = 1;
    });
    PulseLocalMute::Options options;
    options.watchMs = 0;
    PulseLocalMute mute(std::unique_ptr<MuteBackend>(outputs), options);
    mute.restoreAtLaunch(path);
    if (std::filesystem::exists(path)) __builtin_trap();
    // At most the one output whose id the marker holds, blanks around it aside, is unmuted.
    std::string id = Data::string(marker);
    id.erase(0, id.find_first_not_of(" \t\r\n"));
    id.erase(id.find_last_not_of(" \t\r\n") + 1);
    for (uint32_t device = 1; device <= 3; ++device) {
        const bool named = !id.empty() && id == outputs->uid(device);
        if (!named && outputs->allMuted(device) != true) __builtin_trap();
    }
}

void restoreSaved(ByteView saved, uint8_t attachedBits) {
    const std::string path = (folder() / "hdr-saved.json").string();
    put(path, saved);
    std::vector<uint32_t> attached;
    auto* displays = new test::FakeHdrBackend();
    for (uint32_t id = 0; id < 8; ++id) {
        displays->add(id, {true, false});
        if (attachedBits & (1u << id)) attached.push_back(id);
    }
    HdrSwitch hdr(std::unique_ptr<HdrBackend>(displays), [&attached] { return attached; });
    hdr.restoreAtLaunch(path);
    std::set<uint32_t> named;
    const auto doc = JSON::parse(saved);
    if (doc && doc->isArray()) {
        for (const auto& v : doc->elements()) {
            const double d = JSON::toDouble(v, -1);
            if (v.isNumber() && d >= 1 && d <= 4294967295.0 && d == static_cast<double>(static_cast<uint32_t>(d)))
                named.insert(static_cast<uint32_t>(d));
        }
    }
    for (const auto& [id, on] : displays->switches()) {
        if (!on || !named.count(id) || !(attachedBits & (1u << id))) __builtin_trap();
    }
    if (!hdr.savedIDs().empty() || hdr.wantedOff()) __builtin_trap();
    // What stays is either the file as it was or ids of displays not attached.
    if (const auto left = FileIO::read(path); left && Data::string(*left) != Data::string(saved)) {
        const auto rest = JSON::parse(*left);
        if (!rest || !rest->isArray()) __builtin_trap();
        for (const auto& v : rest->elements()) {
            const auto id = static_cast<uint32_t>(JSON::toInt(v, 0));
            if (!named.count(id) || (id < 8 && (attachedBits & (1u << id)))) __builtin_trap();
        }
    }
}

void readLeftovers(ByteView note) {
    const auto record = X11LeftoversRecord::parse(note);
    if (!record) return;
    if (record->monitors.size() > X11LeftoversRecord::kMaxEntries ||
        record->repeatOff.size() > X11LeftoversRecord::kMaxEntries ||
        record->scratch.size() > X11LeftoversRecord::kMaxEntries)
        __builtin_trap();
    for (const auto& name : record->monitors)
        if (!X11LeftoversRecord::ourMonitorName(name)) __builtin_trap();
    for (uint32_t code : record->repeatOff)
        if (code < 8 || code > 255) __builtin_trap();
    if (X11LeftoversRecord::parse(record->encode()) != record) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Records records(data, size);
    const auto marker = records.next();
    const auto saved = records.next();
    const auto attached = records.next();
    if (marker) restoreMarker(*marker);
    if (saved) restoreSaved(*saved, attached && !attached->empty() ? (*attached)[0] : 0xFF);
    if (const auto note = records.next()) readLeftovers(*note);
    return 0;
}
