#pragma once
// The host platform's system report on Linux: what the machine is, read afresh from its own files,
// the X server, the encoder library and the environment, for the status document and the device
// report. Every fact is best effort: a source that cannot be read leaves its key out and never
// fails the report, and every read is bounded so that a report cannot hang the thread asking.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "QXVellCore/foundation/JSON.h"

namespace qxvell::LinuxSystemReport {

struct Sources {
    // Where /etc, /proc and /sys are read from: "/" on the machine, a prepared folder in tests.
    // The program's own executable and the X server are always the real ones.
    std::filesystem::path root = "/";
    // The X display to describe; empty takes $DISPLAY.
    std::string display;
    // How long the walk over the processes may take before it gives up.
    int64_t processWalkMs = 2000;
};

// {"system", "display", "media", "app", "service", "network"}, each an object. Any thread.
JSON::Value linuxDiagnosticReport(const std::filesystem::path& dataDir, const Sources& sources = {});

// The display section: {"screens", "separateSpaces", "virtualDisplay"}; no screens when the
// display cannot be opened.
JSON::Value displayFacts(const std::string& display);

// The kind word of a network interface from what its sysfs folder shows.
struct InterfaceTraits {
    bool wireless = false;  // has a "wireless" folder
    bool bridge = false;  // has a "bridge" folder
    bool bonding = false;  // has a "bonding" folder
    bool tun = false;  // has a "tun_flags" file (tun and tap)
    std::string devtype;  // DEVTYPE of its uevent
    int64_t type = 0;  // its ARP hardware type
};
std::string interfaceKind(std::string_view name, const InterfaceTraits& traits);

// Whether an encoder's name marks a hardware family ("h264_vaapi", "hevc_nvenc").
bool hardwareEncoderName(std::string_view name);

}  // namespace qxvell::LinuxSystemReport
