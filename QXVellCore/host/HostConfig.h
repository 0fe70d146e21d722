#pragma once
// The configuration the application hands to the host service once, at construction.
#include <filesystem>
#include <string>

namespace qxvell {

struct HostConfig {
    HostConfig(std::string version, std::string apiBase, bool dev, std::string appName,
               std::filesystem::path uiDirectory, std::string uiManifest, std::string uiOrigin,
               std::string apiLevel)
        : version(std::move(version)),
          apiBase(std::move(apiBase)),
          dev(dev),
          appName(std::move(appName)),
          uiDirectory(std::move(uiDirectory)),
          uiManifest(std::move(uiManifest)),
          uiOrigin(std::move(uiOrigin)),
          apiLevel(std::move(apiLevel)) {}

    std::string version;
    std::string apiBase;
    // The maker's download server ("https://host[:port]", no trailing slash): the mobile client's
    // release information and package live under it.
    std::string downloadBase;
    // Developer build: only then are the "QXVELL_" environment overrides honoured.
    bool dev = false;
    std::string appName;
    // Folder of the web UI that ships with the application ("ui-version.txt" names its version).
    std::filesystem::path uiDirectory;
    std::string uiManifest;
    std::string uiOrigin;
    std::string apiLevel;
    // The login-window agent: no app lock, no login-session policies.
    bool loginWindow = false;
    // Serve a web UI: local UI server, WebSocket bridge origin and UI pack thread.
    bool webUI = true;
    bool clipAuto = true;

    bool operator==(const HostConfig&) const = default;
};

}  // namespace qxvell
