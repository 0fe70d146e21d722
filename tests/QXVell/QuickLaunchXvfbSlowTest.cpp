// Quick launch through the real catalogue: B, on its own X server, lists its fixture desktop entries
// with their icons to A, and starts one of them by the id it handed out.
#include <gtest/gtest.h>

#include <filesystem>

#include "EnvGuard.h"
#include "Eventually.h"
#include "QXVell/input/LinuxAgentPlatform.h"
#include "QXVellCore/foundation/Base64.h"
#include "QXVellCore/foundation/Hash.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"
#include "tools/LaunchPowerFixture.h"

namespace qxvell::test {
namespace {

namespace fs = std::filesystem;

class QuickLaunchXvfbTest : public LaunchPowerFixture {};

TEST_F(QuickLaunchXvfbTest, BListsItsEntriesWithIconsAndStartsOneById) {
    TempDir dir;
    const fs::path data = dir / "data";
    const fs::path folder = data / "applications";
    fs::create_directories(folder);
    fs::create_directories(data / "pixmaps");
    // A 1×1 PNG: the catalogue draws it at 48×48.
    const auto png = Base64::decode(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
    ASSERT_TRUE(png);
    writeFile(data / "pixmaps" / "qxvell-dot.png", std::string(png->begin(), png->end()));
    const fs::path marker = dir / "started";
    writeFile(dir / "mark.sh", "#!/bin/sh\ntouch \"$1\"\n");
    fs::permissions(dir / "mark.sh", fs::perms::owner_all);
    const fs::path entry = folder / "marker.desktop";
    writeFile(entry, "[Desktop Entry]\nType=Application\nName=Marker\nIcon=qxvell-dot\nExec=" + (dir / "mark.sh").string() + " " +
                         marker.string() + "\n");
    writeFile(folder / "quiet.desktop", "[Desktop Entry]\nType=Application\nName=Quiet\nExec=true\n");

    EnvGuard home("XDG_DATA_HOME", data.c_str());
    // The system folders stay: icon files are told apart by the shared MIME database there.
    EnvGuard dirs("XDG_DATA_DIRS", "/usr/share");
    auto server = XvfbServer::start(640, 360);
    ASSERT_TRUE(server);
    auto platform = LinuxAgentPlatform::create(server->display());
    ASSERT_TRUE(platform);

    pair = std::make_unique<TwoInstances>();
    pair->b().realAgent = platform;
    ASSERT_TRUE(pair->startSignedIn()) << pair->error();
    ASSERT_TRUE(pair->waitReady()) << pair->error();

    const auto list = apps(JSON::Value::object({{"op", "list"}}));
    const std::string id = Hash::sha256Hex(entry.string()).substr(0, 16);
    std::optional<JSON::Value> marked, quiet;
    for (const auto& e : JSON::array(list, "apps").elements()) {
        if (JSON::string(e, "name", "") == "Marker") marked = e;
        if (JSON::string(e, "name", "") == "Quiet") quiet = e;
    }
    ASSERT_TRUE(marked && quiet) << list;
    EXPECT_EQ(JSON::string(*marked, "id", ""), id);
    const auto icon = Base64::decode(JSON::string(*marked, "icon", ""));
    ASSERT_TRUE(icon && icon->size() > 24) << "a PNG icon reaches A";
    EXPECT_EQ((*icon)[19], 48);
    EXPECT_EQ((*icon)[23], 48);
    EXPECT_EQ(JSON::string(*quiet, "icon", "x"), "");

    const auto opened = apps(JSON::Value::object({{"op", "launch"}, {"id", id}}));
    EXPECT_TRUE(JSON::bool_(opened, "ok", false)) << opened;
    EXPECT_TRUE(eventually([&] { return fs::exists(marker); }));
    pair.reset();
}

}  // namespace
}  // namespace qxvell::test
