#pragma once
// The detached screen and terminal windows by name, as the platform reaches their pages: one
// window's events, the events every window hears, and reloading them all.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class HostPlatform;
class PageHost;

class ScreenWindowRegistry {
public:
    // Events about one window itself (its frame, its terminal's stream): only that window hears them.
    static bool windowOnly(const std::string& event);

    // The platform that owns the registry, held weakly.
    void setOwner(std::weak_ptr<HostPlatform> owner);
    std::shared_ptr<HostPlatform> owner() const;

    // Any thread.
    void add(const std::string& name, std::shared_ptr<PageHost> page);
    void remove(const std::string& name);
    // The page of that window; none for a name it does not hold.
    std::shared_ptr<PageHost> page(const std::string& name) const;
    // Names it does not hold are ignored.
    void emitTo(const std::string& name, const std::string& event, const JSON::Value& payload);
    // Every window, except the window-only events.
    void broadcast(const std::string& event, const JSON::Value& payload);
    // Every window loads its page again.
    void reloadAll();

private:
    std::vector<std::shared_ptr<PageHost>> pages() const;

    mutable std::mutex lock_;
    std::weak_ptr<HostPlatform> owner_;
    std::map<std::string, std::shared_ptr<PageHost>> pages_;
};

}  // namespace qxvell
