#pragma once
// A whole host on the fake platforms over a temporary folder, for targets that drive one.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include "QXVellCore/host/VellHost.h"
#include "support/FakeAgentPlatform.h"
#include "support/FakeHostPlatform.h"
#include "support/TempDir.h"

namespace qxvell::fuzz {

struct HostWorld {
    test::TempDir data;
    std::shared_ptr<test::FakeHostPlatform> platform = std::make_shared<test::FakeHostPlatform>();
    std::shared_ptr<VellHost> host;

    // `more` sets what a target needs of the platform beyond the folders, before the host is built.
    explicit HostWorld(const std::function<void(test::FakeHostPlatform::Answers&)>& more = {}) {
        platform->configure([&](auto& a) {
            a.dataDirectory = data / "data";
            a.receiveDirectory = data / "received";
            if (more) more(a);
        });
        HostConfig cfg("0.1.0", "http://127.0.0.1:1", true, "QXVell", data / "app-ui", "", "", "1.0");
        host = VellHost::create(std::move(cfg), platform, std::make_shared<test::FakeAgentPlatform>());
    }
    std::filesystem::path folder() const { return data.path(); }
};

// Built on first use and never destroyed: the fuzzer may exit while the host's threads still run,
// so only its folder goes, at exit.
template <class World>
World& lastingWorld() {
    static World* world = [] {
        auto* made = new World();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(lastingWorld<World>().folder(), ignored);
        });
        return made;
    }();
    return *world;
}

}  // namespace qxvell::fuzz
