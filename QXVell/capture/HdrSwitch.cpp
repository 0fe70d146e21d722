#include "QXVell/capture/HdrSwitch.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Log.h"

namespace qxvell {

namespace {

// A display id as the file holds it; none for anything but a whole number in range, so that a
// damaged file never names a display by accident.
std::optional<uint32_t> displayId(const JSON::Value& number) {
    const double d = JSON::toDouble(number, -1);
    if (!(d >= 0 && d <= 4294967295.0) || std::floor(d) != d) return std::nullopt;
    return static_cast<uint32_t>(d);
}

}  // namespace

HdrSwitch::HdrSwitch(std::unique_ptr<HdrBackend> backend, Candidates candidates)
    : backend_(std::move(backend)), candidates_(std::move(candidates)) {}

std::string HdrSwitch::savedText(const std::set<uint32_t>& ids) {
    std::string text = "[";
    for (const uint32_t id : ids) {
        if (text.size() > 1) text += ",";
        text += std::to_string(id);
    }
    return text + "]";
}

std::vector<uint32_t> HdrSwitch::candidates() const {
    std::vector<uint32_t> ids = candidates_ ? candidates_() : std::vector<uint32_t>{};
    ids.erase(std::remove(ids.begin(), ids.end(), 0u), ids.end());
    return ids;
}

bool HdrSwitch::switchHdr(uint32_t display, bool on) { return backend_ && backend_->set(display, on); }

void HdrSwitch::writeFile(const std::string& path, const std::set<uint32_t>& ids) const {
    std::set<uint32_t> all = ids;
    all.insert(absentIDs_.begin(), absentIDs_.end());
    // Failures are not reported: a file that stays only means a restore that finds nothing to do.
    if (all.empty()) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return;
    }
    FileIO::replace(path, Data::view(savedText(all)), FileIO::kPrivateFile);
}

bool HdrSwitch::hdrStatus() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!savedIDs_.empty()) return true;
    }
    if (!backend_) return false;
    for (const uint32_t id : candidates()) {
        if (backend_->supports(id)) return true;
    }
    return false;
}

bool HdrSwitch::wantedOff() {
    std::lock_guard<std::mutex> guard(lock_);
    return wantedOff_;
}

std::set<uint32_t> HdrSwitch::savedIDs() {
    std::lock_guard<std::mutex> guard(lock_);
    return savedIDs_;
}

void HdrSwitch::setAutoOff(bool on, const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    if (on != wantedOff_) {
        wantedOff_ = on;
        if (on) {
            switchOff(path);
        } else {
            restore(path);
        }
    } else if (!on && !savedIDs_.empty()) {
        restore(path);
    }
    // A second switch-off request does not look at displays attached since.
}

void HdrSwitch::switchOff(const std::string& path) {
    if (!backend_) return;
    bool any = false;
    for (const uint32_t id : candidates()) {
        if (!backend_->supports(id) || !backend_->isEnabled(id)) continue;
        savedIDs_.insert(id);  // before the attempt: a switch that went through unreported is still undone
        if (!switchHdr(id, false)) continue;
        any = true;
        Log::write("[显示] 自动关闭 HDR：显示器 " + std::to_string(id));
    }
    if (any) writeFile(path, savedIDs_);
}

void HdrSwitch::restore(const std::string& path) {
    if (savedIDs_.empty()) return;
    const auto attached = candidates();
    for (const uint32_t id : savedIDs_) {
        if (std::find(attached.begin(), attached.end(), id) == attached.end()) {
            absentIDs_.insert(id);
            continue;
        }
        if (switchHdr(id, true)) Log::write("[显示] 恢复原 HDR 状态：显示器 " + std::to_string(id));
    }
    savedIDs_.clear();
    writeFile(path, savedIDs_);
}

void HdrSwitch::restoreAtLaunch(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    if (wantedOff_ && !savedIDs_.empty()) return;  // this process holds HDR off itself
    const auto bytes = FileIO::read(path);
    if (!bytes) return;
    const auto doc = JSON::parse(*bytes);
    // Anything but an array of numbers stays where it is and changes nothing.
    if (!doc || !doc->isArray()) return;
    const auto numbers = doc->elements();
    if (!std::all_of(numbers.begin(), numbers.end(), [](const JSON::Value& v) { return v.isNumber(); })) return;
    const auto attached = candidates();
    std::set<uint32_t> seen, absent;
    for (const auto& number : numbers) {
        const auto id = displayId(number);
        if (!id || *id == 0 || !seen.insert(*id).second) continue;
        if (std::find(attached.begin(), attached.end(), *id) == attached.end()) {
            absent.insert(*id);
            continue;
        }
        if (switchHdr(*id, true)) Log::write("[显示] 启动：恢复上次退出前未还原的 HDR（显示器 " + std::to_string(*id) + "）");
    }
    absentIDs_ = std::move(absent);
    writeFile(path, savedIDs_);
}

}  // namespace qxvell
