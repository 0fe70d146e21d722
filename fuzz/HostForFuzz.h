#pragma once
// One host service for fuzz targets that need the account or access component, built once in a
// temporary data folder on the headless platforms, with no account service to reach.
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/HeadlessHostPlatform.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell::fuzz {

inline VellHost& host() {
    static std::shared_ptr<VellHost> instance = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "qxvell-fuzz-host-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        const std::filesystem::path dir(pattern);
        auto platform = std::make_shared<HeadlessHostPlatform>(dir, "fuzz", dir / "received");
        HostConfig config("0.1.0", "", false, "QXVell", dir / "ui", "", "", "1");
        config.webUI = false;
        return VellHost::create(config, platform, std::make_shared<NoAgentPlatform>());
    }();
    return *instance;
}

}  // namespace qxvell::fuzz
