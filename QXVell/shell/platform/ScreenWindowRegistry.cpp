#include "QXVell/shell/platform/ScreenWindowRegistry.h"

#include <vector>

#include "QXVell/shell/platform/LinuxHostPlatform.h"

namespace qxvell {

bool ScreenWindowRegistry::windowOnly(const std::string& event) {
    static const char* const kWindowOnly[] = {"window-state", "screen-rects", "feedback-capture",
                                              "mirror-cell",  "term-data",    "term-exit"};
    for (const char* name : kWindowOnly)
        if (event == name) return true;
    return false;
}

void ScreenWindowRegistry::setOwner(std::weak_ptr<HostPlatform> owner) {
    std::lock_guard guard(lock_);
    owner_ = std::move(owner);
}

std::shared_ptr<HostPlatform> ScreenWindowRegistry::owner() const {
    std::lock_guard guard(lock_);
    return owner_.lock();
}

void ScreenWindowRegistry::add(const std::string& name, std::shared_ptr<PageHost> page) {
    std::lock_guard guard(lock_);
    pages_[name] = std::move(page);
}

void ScreenWindowRegistry::remove(const std::string& name) {
    std::lock_guard guard(lock_);
    pages_.erase(name);
}

std::shared_ptr<PageHost> ScreenWindowRegistry::page(const std::string& name) const {
    std::lock_guard guard(lock_);
    auto it = pages_.find(name);
    return it == pages_.end() ? nullptr : it->second;
}

void ScreenWindowRegistry::emitTo(const std::string& name, const std::string& event, const JSON::Value& payload) {
    std::shared_ptr<PageHost> page;
    {
        std::lock_guard guard(lock_);
        auto it = pages_.find(name);
        if (it == pages_.end()) return;
        page = it->second;
    }
    page->emit(event, payload);
}

void ScreenWindowRegistry::broadcast(const std::string& event, const JSON::Value& payload) {
    if (windowOnly(event)) return;
    // Delivered outside the lock: a page may be dropped meanwhile, never waited for.
    for (const auto& page : pages()) page->emit(event, payload);
}

std::vector<std::shared_ptr<PageHost>> ScreenWindowRegistry::pages() const {
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<PageHost>> out;
    for (const auto& entry : pages_) out.push_back(entry.second);
    return out;
}

void ScreenWindowRegistry::reloadAll() {
    for (const auto& page : pages()) page->reload();
}

}  // namespace qxvell
