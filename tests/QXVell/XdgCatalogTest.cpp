// The application and drive catalogue over fixture data folders, icon themes and mount tables.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "EnvGuard.h"
#include "QXVell/catalog/DesktopEntry.h"
#include "QXVell/catalog/MountTable.h"
#include "QXVell/catalog/XdgCatalog.h"
#include "support/TempDir.h"

namespace qxvell {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::TempDir;
using test::writeFile;

std::string entry(const std::string& name, const std::string& extra = "") {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=true\n" + extra;
}

std::vector<std::pair<std::string, std::string>> names(const std::vector<JSON::Value>& apps) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& app : apps) {
        EXPECT_EQ(app.size(), 2u);
        out.emplace_back(JSON::string(app, "name", ""), JSON::string(app, "path", ""));
    }
    return out;
}

class XdgAppsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path a = home / "applications";
        const fs::path b = system / "applications";
        fs::create_directories(a);
        fs::create_directories(b / "sub" / "deeper");
        fs::create_directories(b / ".dotdir");
        writeFile(a / "tool.desktop", entry("  Tool \n"));
        writeFile(a / ".dotted.desktop", entry("Dotted"));
        writeFile(a / "shadow.desktop", entry("Shadow", "Hidden=true\n"));
        writeFile(b / "tool-again.desktop", entry("Tool"));
        writeFile(b / "shadow.desktop", entry("Shadow"));
        writeFile(b / "nodisplay.desktop", entry("NoDisplay", "NoDisplay=true\n"));
        writeFile(b / "hidden.desktop", entry("Hidden", "Hidden=true\n"));
        writeFile(b / "sub" / "inner.desktop", entry("Inner"));
        writeFile(b / "sub" / "deeper" / "deep.desktop", entry("Deep"));
        writeFile(b / ".dotdir" / "dot.desktop", entry("DotDir"));
        writeFile(b / "elsewhere.desktop", entry("Elsewhere", "OnlyShowIn=KDE;\n"));
        writeFile(b / "here.desktop", entry("Here", "OnlyShowIn=KDE;TEST;\n"));
        writeFile(b / "nothere.desktop", entry("NotHere", "NotShowIn=TEST;\n"));
        writeFile(b / "missing.desktop", entry("Missing", "TryExec=/nonexistent/qxvell-program\n"));
        writeFile(b / "present.desktop", entry("Present", "TryExec=sh\n"));
        writeFile(b / "apple.desktop", entry("Apple", "Name[zh_CN]=苹果\n"));
        writeFile(b / "link.desktop", "[Desktop Entry]\nType=Link\nName=Link\nURL=http://127.0.0.1/\n");
        writeFile(b / "blank.desktop", entry("   "));
        writeFile(b / "broken.desktop", "no key file at all\n");
        writeFile(b / "notes.txt", entry("Notes"));
    }

    XdgCatalog catalog() {
        XdgCatalog::Options options;
        options.dataDirs = {home.string(), system.string(), (dir / "absent").string()};
        return XdgCatalog(options);
    }

    TempDir dir;
    fs::path home = dir / "home";
    fs::path system = dir / "system";
    EnvGuard desktop{"XDG_CURRENT_DESKTOP", "X-Other:TEST"};
    EnvGuard language{"LANGUAGE", nullptr};
    EnvGuard all{"LC_ALL", nullptr};
    EnvGuard messages{"LC_MESSAGES", nullptr};
    EnvGuard lang{"LANG", "C"};
};

TEST_F(XdgAppsTest, ListsWhatMenusShowOncePerNameSortedAndFirstFolderFirst) {
    const auto apps = names(catalog().installedApps());
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Apple", (system / "applications" / "apple.desktop").string()},
        {"Here", (system / "applications" / "here.desktop").string()},
        {"Inner", (system / "applications" / "sub" / "inner.desktop").string()},
        {"Present", (system / "applications" / "present.desktop").string()},
        {"Tool", (home / "applications" / "tool.desktop").string()},
    };
    EXPECT_EQ(apps, expected);
}

TEST_F(XdgAppsTest, NameFollowsTheMessageLocale) {
    EnvGuard chinese("LANGUAGE", "zh_CN");
    const auto apps = catalog().installedApps();
    ASSERT_FALSE(apps.empty());
    EXPECT_EQ(*apps.back().get("name"), JSON::Value("苹果")) << JSON::text(apps.back());
}

TEST_F(XdgAppsTest, EntryReaderTable) {
    const std::vector<std::string> desktops = {"GNOME", "TEST"};
    struct Case {
        std::string text;
        std::optional<std::string> name;
    };
    const std::vector<Case> cases = {
        {entry("Plain"), "Plain"},
        {entry("Plain", "Icon=  app-icon \n"), "Plain"},
        {entry("Yes", "NoDisplay=false\nHidden=false\n"), "Yes"},
        {entry("Odd", "NoDisplay=maybe\n"), "Odd"},
        {entry("No", "NoDisplay=true\n"), std::nullopt},
        {entry("Only", "OnlyShowIn=GNOME;\n"), "Only"},
        {entry("Only", "OnlyShowIn=\n"), std::nullopt},
        {entry("Not", "NotShowIn=KDE;GNOME;\n"), std::nullopt},
        {"[Desktop Entry]\nType=Application\nExec=true\n", std::nullopt},
        {"[Other Group]\nType=Application\nName=X\n", std::nullopt},
        {"[Desktop Entry]\nName=NoType\n", std::nullopt},
        {std::string("[Desktop Entry]\nType=Application\nName=\xff\xfe\n"), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto shown = DesktopEntry::read(c.text, desktops);
        EXPECT_EQ(shown ? std::optional(shown->name) : std::nullopt, c.name) << c.text;
    }
    EXPECT_EQ(DesktopEntry::read(entry("P", "Icon=  app-icon \n"), desktops)->icon, "app-icon");
}

TEST(XdgDataDirsTest, BaseDirectoryRules) {
    struct Case {
        const char* home;
        const char* dataHome;
        const char* dataDirs;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"/h", nullptr, nullptr, {"/h/.local/share", "/usr/local/share", "/usr/share"}},
        {"/h", "relative/dir", "", {"/h/.local/share", "/usr/local/share", "/usr/share"}},
        {"/h", "/data", "/a:rel:/b:", {"/data", "/a", "/b"}},
        {"/h", "", "rel", {"/h/.local/share", "/usr/local/share", "/usr/share"}},
    };
    for (const auto& c : cases) {
        EnvGuard h("HOME", c.home), d("XDG_DATA_HOME", c.dataHome), s("XDG_DATA_DIRS", c.dataDirs);
        EXPECT_EQ(DesktopEntry::dataDirs(), c.expected) << (c.dataDirs ? c.dataDirs : "(unset)");
    }
}

void writePng(const fs::path& path, int size) {
    fs::create_directories(path.parent_path());
    GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
    gdk_pixbuf_fill(image, 0x3080c0ff);
    ASSERT_TRUE(gdk_pixbuf_save(image, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(image);
}

// Width and height of a PNG, or none when the bytes are no PNG.
std::optional<std::pair<int, int>> pngSize(const Bytes& png) {
    if (png.size() < 24 || png[1] != 'P' || png[2] != 'N' || png[3] != 'G') return std::nullopt;
    auto be = [&](size_t at) { return int(png[at]) << 24 | int(png[at + 1]) << 16 | int(png[at + 2]) << 8 | int(png[at + 3]); };
    return std::pair(be(16), be(20));
}

TEST_F(XdgAppsTest, IconsAreDrawnOnceAt48AndFailuresAreTriedAgain) {
    const fs::path hicolor = system / "icons" / "hicolor";
    writePng(hicolor / "32x32" / "apps" / "qxvell-fixture.png", 32);
    writeFile(hicolor / "index.theme",
              "[Icon Theme]\nName=Hicolor\nDirectories=32x32/apps\n\n[32x32/apps]\nSize=32\nContext=Applications\nType=Threshold\n");
    writePng(system / "pixmaps" / "legacy.png", 20);
    writePng(dir / "outside" / "secret.png", 48);
    const fs::path apps = system / "applications";
    writeFile(apps / "themed.desktop", entry("Themed", "Icon=qxvell-fixture\n"));
    writeFile(apps / "pixmap.desktop", entry("Pixmap", "Icon=" + (system / "pixmaps" / "legacy.png").string() + "\n"));
    writeFile(apps / "outside.desktop", entry("Outside", "Icon=" + (dir / "outside" / "secret.png").string() + "\n"));
    writeFile(apps / "sneaky.desktop", entry("Sneaky", "Icon=" + (system / "pixmaps" / ".." / ".." / "outside" / "secret.png").string() + "\n"));

    auto c = catalog();
    const auto themed = c.appIcon((apps / "themed.desktop").string());
    ASSERT_TRUE(themed);
    EXPECT_EQ(pngSize(*themed), std::pair(48, 48));
    EXPECT_EQ(c.renders(), 1);
    EXPECT_EQ(c.appIcon((apps / "themed.desktop").string()), themed);
    EXPECT_EQ(c.renders(), 1) << "the second answer comes from the cache";

    const auto legacy = c.appIcon((apps / "pixmap.desktop").string());
    ASSERT_TRUE(legacy);
    EXPECT_EQ(pngSize(*legacy), std::pair(48, 48));

    for (const char* none : {"tool.desktop", "outside.desktop", "sneaky.desktop", "missing-file.desktop"}) {
        const auto path = (apps / none).string();
        const auto before = c.renders();
        EXPECT_FALSE(c.appIcon(path)) << none;
        EXPECT_FALSE(c.appIcon(path)) << none;
        EXPECT_EQ(c.renders(), before + 2) << none << ": a failure is not remembered";
    }
}

TEST(MountTableTest, UnescapeTable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/mnt/my\\040disk", "/mnt/my disk"}, {"tab\\011x", "tab\tx"}, {"back\\134slash", "back\\slash"},
        {"\\04", "\\04"}, {"\\477", "\\477"}, {"\\0a0", "\\0a0"}, {"end\\", "end\\"}, {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(MountTable::unescape(in), out) << in;
}

TEST(MountTableTest, VolumesFromFixtureTable) {
    TempDir dir;
    const fs::path sys = dir / "sys";
    fs::create_directories(sys / "block" / "sdd" / "sdd1");
    fs::create_directories(sys / "block" / "sda" / "sda1");
    fs::create_directories(sys / "class" / "block");
    writeFile(sys / "block" / "sdd" / "removable", "1\n");
    writeFile(sys / "block" / "sda" / "removable", "0\n");
    fs::create_directory_symlink("../../block/sdd/sdd1", sys / "class" / "block" / "sdd1");
    fs::create_directory_symlink("../../block/sda/sda1", sys / "class" / "block" / "sda1");
    const fs::path labels = dir / "by-label";
    fs::create_directories(labels);
    fs::create_symlink("../../sdd1", labels / "Data\\x20Disk");
    fs::create_symlink("../../sdz9", labels / "Other");

    const std::string table =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "23 22 0:5 / /proc rw shared:2 - proc proc rw\n"
        "24 22 0:6 / /tmp rw - tmpfs tmpfs rw\n"
        "25 22 0:40 / /mnt/share rw - nfs4 server:/export rw\n"
        "26 22 8:17 / /media/usb rw - vfat /dev/sdb1 rw\n"
        "27 22 8:33 / /mnt/my\\040disk rw shared:7 master:2 - ext4 /dev/sdc1 rw\n"
        "28 22 8:49 / /data rw - ext4 /dev/sdd1 rw\n"
        "29 22 0:50 / /run/user/1000 rw - fuse.portal portal rw\n"
        "30 22 0:51 / /run/media/me/stick rw - exfat /dev/sde1 rw\n"
        "31 22 0:52 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
        "32 22 0:53 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw\n"
        "33 22 7:1 / /snap/core/1 ro - squashfs /dev/loop1 ro\n"
        "34 22 0:54 / /srv/share rw - fuse.sshfs me@host: rw\n"
        "35 22 0:55 / /dev/shm rw - ext4 /dev/sdf1 rw\n"
        "36 22 0:56 / /runaway rw - ext4 /dev/sdg1 rw\n"
        "not a mount line\n"
        "37 22 0:57 / relative rw - ext4 /dev/sdh1 rw\n"
        "38 22 0:58 / /short rw - ext4\n";
    MountTable::Sources sources{sys.string(), labels.string(), MountTable::statSpace};
    const auto volumes = MountTable::volumes(table, sources);
    struct Expect {
        std::string path, type, label;
    };
    const std::vector<Expect> expected = {
        {"/", "fixed", "/"},           {"/mnt/share", "network", "share"}, {"/media/usb", "removable", "usb"},
        {"/mnt/my disk", "fixed", "my disk"}, {"/data", "removable", "Data Disk"}, {"/run/media/me/stick", "removable", "stick"},
        {"/srv/share", "network", "share"}, {"/runaway", "fixed", "runaway"},
    };
    ASSERT_EQ(volumes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(volumes[i].path, expected[i].path);
        EXPECT_EQ(volumes[i].type, expected[i].type) << expected[i].path;
        EXPECT_EQ(volumes[i].label, expected[i].label) << expected[i].path;
    }
    EXPECT_GT(volumes[0].total, 0) << "the real root answers statvfs";
    EXPECT_LE(volumes[0].free, volumes[0].total);
    EXPECT_EQ(volumes[1].total, 0) << "a mount point that is not there has no sizes";
}

TEST(MountTableTest, CatalogueRecordsCarryEveryMember) {
    TempDir dir;
    writeFile(dir / "mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n24 22 0:6 / /tmp rw - tmpfs tmpfs rw\n");
    XdgCatalog::Options options;
    options.mountInfo = (dir / "mountinfo").string();
    options.mounts = {(dir / "sys").string(), (dir / "labels").string(),
                      [](const std::string&) { return MountTable::Space{5, 9}; }};
    const auto volumes = XdgCatalog(options).volumes();
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0], JSON::Value::object({{"path", "/"}, {"label", "/"}, {"type", "fixed"}, {"free", 5}, {"total", 9}, {"ready", true}}));
    options.mountInfo = (dir / "absent").string();
    EXPECT_TRUE(XdgCatalog(options).volumes().empty());
}

TEST(MountTableTest, MachineTableReads) {
    // This machine's own table: whatever it holds, the root is offered once with its sizes.
    const auto volumes = XdgCatalog().volumes();
    int roots = 0;
    for (const auto& v : volumes) {
        if (*v.get("path") == JSON::Value("/")) ++roots;
    }
    EXPECT_EQ(roots, 1);
}

}  // namespace
}  // namespace qxvell
