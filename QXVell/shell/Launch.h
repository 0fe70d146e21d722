#pragma once
// What a start of the program decides from its command line, its build and its environment, kept
// apart from the start itself so that each choice can be checked on its own.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/host/HostConfig.h"

namespace qxvell {

class AgentPlatform;
class VellHost;

namespace Launch {

inline constexpr const char* kAppName = "QXVell";
// The id the running copy holds on the session bus, so that a second start can bring it forward.
inline constexpr const char* kApplicationId = "com.harlvoset.qxvell";

enum class Mode { Help, Version, ScreenProbe, LoginAgent, InstallLoginService, RemoveLoginService, Desktop };

// Exact, case-sensitive equality with any element of the list, the program path included.
bool hasArgument(const std::vector<std::string>& args, const std::string& name);
// Help and version win over everything (they only print); then the probe wins over the login
// agent, the agent over the login service's privileged steps; anything else starts the desktop
// program.
Mode modeOf(const std::vector<std::string>& args);
// What `--help` and `--version` print.
std::string helpText();
std::string versionText();

// The developer build: environment overrides starting "QXVELL_" are honoured only there.
bool isDevBuild();

// A variable's value, or none when unset.
using Environment = std::function<std::optional<std::string>(const char* name)>;
Environment processEnvironment();

struct Choices {
    std::string apiBase;          // the account web service; none is built in
    std::string uiManifest;       // the UI-pack manifest; none is built in
    bool permissionCheck = true;  // check the screen and input permissions after start
    bool loginItem = true;        // register the program to start at login
};
// `autostartSetting` is the "autostart" setting; a developer build may turn each part off.
Choices choices(bool dev, const Environment& env, bool autostartSetting);

// WebKit opens a remote inspector when its environment names an address for one: a socket through
// which any local user could run script in the page and so reach the bridge. Developer extras do
// not stop it. A release build keeps none of these variables; a developer build keeps one only
// with the developer switch set to "1" and only for a loopback address.
inline constexpr const char* kInspectorSwitch = "QXVELL_DEV_INSPECTOR";
struct InspectorVariable {
    std::string name;
    std::string value;
    bool kept = false;
};
// Every inspector variable of `environment` ("NAME=value" entries) and whether it stays.
std::vector<InspectorVariable> inspectorVariables(bool dev, const std::vector<std::string>& environment);
// Removes from this process's environment, before WebKit starts, what `inspectorVariables` does
// not keep; the lines to log.
std::vector<std::string> guardInspector(bool dev);

// The data folder: QXVELL_DATA_DIR in a developer build, else under XDG_DATA_HOME (absolute
// only) or ~/.local/share.
std::filesystem::path dataDirectory(bool dev, const Environment& env);
// Where received files go: "DAde接收" in the user's desktop folder, wherever the desktop keeps it.
// Not created here.
std::filesystem::path receiveDirectory();
// The bundled UI: the "ui" folder beside the program.
std::filesystem::path uiDirectory();
HostConfig hostConfig(bool dev, const Choices& choices);
// The X display's agent platform; without a display the machine cannot be watched or controlled
// (logged), and an agent platform that says so stands in. What a killed run of the program with
// this data folder left on the display is undone first.
std::shared_ptr<AgentPlatform> agentPlatform(const std::filesystem::path& dataFolder);
// The file in the data folder that notes what a crash would leave on the X server.
inline constexpr const char* kX11LeftoversFile = "x11-leftovers.json";
// Display changes the agent platform reports reach the host's agent while the host exists.
void connectDisplayChanges(const std::shared_ptr<AgentPlatform>& platform, const std::shared_ptr<VellHost>& host);

}  // namespace Launch
}  // namespace qxvell
