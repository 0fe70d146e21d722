#pragma once
// The agent platform of a Linux machine with an X display: its monitors, screen streams and
// pointer. What is not built yet answers as a machine that cannot do it.
#include <memory>
#include <mutex>
#include <string>

#include "QXVellCore/foundation/Locked.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/AgentPlatform.h"

namespace qxvell {

class X11Connection;
class X11Cursor;

struct GpuInfo {
    std::string vendor = "none";  // "intel", "amd", "nvidia", "other" or "none"
    std::string name;
    bool integrated = false;
    // The first graphics card under /sys/class/drm, once per process.
    static const GpuInfo& probe();
};

class LinuxAgentPlatform : public NoAgentPlatform {
public:
    // None when the display cannot be opened; an empty name means $DISPLAY.
    static std::shared_ptr<LinuxAgentPlatform> create(const std::string& displayName);
    ~LinuxAgentPlatform() override;

    std::vector<MonitorInfo> monitors() override;
    std::shared_ptr<ScreenStream> openScreenStream(const StreamOptions& options) override;
    std::string streamError() const override;
    JSON::Value encoderInfo(const std::string& mode) override;
    std::optional<CursorSample> cursorSample(const MonitorInfo& monitor) override;
    std::optional<CursorImage> cursorImage(uint32_t shape) override;
    bool supportsDraw() const override { return false; }
    bool supportsHevc() const override;
    bool supportsRepeat() const override { return true; }
    bool supportsMask() const override { return true; }
    std::optional<MaskRect> displayBounds(const MonitorInfo& monitor) override;

    LinuxAgentPlatform(std::string displayName, std::unique_ptr<X11Connection> conn);

private:
    const std::string displayName_;
    std::mutex lock_;  // guards conn_
    std::unique_ptr<X11Connection> conn_;
    std::unique_ptr<X11Cursor> cursor_;
    Locked<std::string> streamError_;
    NamedThread probe_;  // the hardware summary
};

}  // namespace qxvell
