// What the X clipboard reads from and writes for other programs, without a server: file lists,
// target lists, text forms, pieces of large transfers, pictures, and the promise's provider.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "QXVell/clipboard/ClipboardData.h"
#include "QXVell/clipboard/ClipboardImage.h"
#include "QXVell/clipboard/RemoteClipboardProvider.h"

namespace qxvell {
namespace {

namespace CD = ClipboardData;

TEST(ClipboardDataTest, UriListsGiveLocalAbsolutePathsOnly) {
    struct Case {
        const char* list;
        std::vector<std::string> paths;
    } cases[] = {
        {"file:///tmp/a%20b.txt\r\n", {"/tmp/a b.txt"}},
        {"file:///a\nfile:///b", {"/a", "/b"}},
        {"# comment\r\n\r\n  file:///c  \r\n", {"/c"}},
        {"FILE://LOCALHOST/d", {"/d"}},
        {"file://myhost/e\r\nfile://other/f", {"/e"}},
        {"http://example.com/x\r\nsmb://server/share\r\nfile:relative\r\nfile://", {}},
        {"file:///bad%2", {}},
        {"file:///bad%zz", {}},
        {"file:///nul%00byte", {}},
        {"file:///q?x=1#frag", {"/q"}},
        {"file:///%E4%BD%A0%E5%A5%BD", {"/你好"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(CD::parseUriList(c.list, "myhost"), c.paths) << c.list;
    EXPECT_EQ(CD::countUris("# c\r\nfile:///a\r\nhttp://b\r\n\r\n"), 2u);
}

TEST(ClipboardDataTest, WrittenFileListsReadBackAsTheSamePaths) {
    const std::vector<std::string> paths = {"/tmp/a b.txt", "/tmp/ü%#?", "/r/\r\nx", "/plain-_.~"};
    EXPECT_EQ(CD::fileUri("/tmp/a b.txt"), "file:///tmp/a%20b.txt");
    EXPECT_EQ(CD::parseUriList(CD::uriList(paths)), paths);
    EXPECT_EQ(CD::gnomeCopiedFiles({"/x y"}), "copy\nfile:///x%20y");
}

TEST(ClipboardDataTest, TargetsAnnounceFilesBeforeTextBeforeAPicture) {
    using K = ClipContent::Kind;
    struct Case {
        std::vector<std::string> targets;
        K kind;
    } cases[] = {
        {{"TARGETS", "UTF8_STRING", "text/uri-list"}, K::files},
        {{"x-special/gnome-copied-files"}, K::files},
        {{"image/png", "STRING"}, K::text},
        {{"text/plain;charset=UTF-8"}, K::text},
        {{"image/bmp", "TIMESTAMP"}, K::image},
        {{"TARGETS", "TIMESTAMP", "MULTIPLE", "application/x-other"}, K::none},
        {{}, K::none},
    };
    for (const auto& c : cases) EXPECT_EQ(CD::kindOfTargets(c.targets), c.kind) << ::testing::PrintToString(c.targets);
}

TEST(ClipboardDataTest, Latin1TurnsIntoUtf8AndBackWithAMarkForWhatItCannotHold) {
    EXPECT_EQ(CD::latin1ToUtf8("caf\xe9"), "café");
    EXPECT_EQ(CD::utf8ToLatin1("café"), "caf\xe9");
    EXPECT_EQ(CD::utf8ToLatin1("你好 ok"), "?? ok");
    EXPECT_EQ(CD::utf8ToLatin1("\xff\xc3"), "??");
}

TEST(ClipboardDataTest, PiecesOfATransferAddUpToTheCap) {
    CD::IncrReader reader(10);
    const uint8_t piece[] = {1, 2, 3, 4, 5, 6};
    EXPECT_TRUE(reader.add(piece, 6));
    EXPECT_FALSE(reader.take()) << "not done yet";
    EXPECT_TRUE(reader.add(piece, 4));
    EXPECT_TRUE(reader.add(nullptr, 0));
    EXPECT_EQ(reader.take(), (Bytes{1, 2, 3, 4, 5, 6, 1, 2, 3, 4}));

    CD::IncrReader over(10);
    EXPECT_TRUE(over.add(piece, 6));
    EXPECT_FALSE(over.add(piece, 6));
    EXPECT_FALSE(over.add(nullptr, 0));
    EXPECT_FALSE(over.take());

    CD::IncrWriter writer{Bytes(10, 7)};
    EXPECT_EQ(writer.next(4), (std::pair<size_t, size_t>{0, 4}));
    EXPECT_EQ(writer.next(4), (std::pair<size_t, size_t>{4, 4}));
    EXPECT_EQ(writer.next(4), (std::pair<size_t, size_t>{8, 2}));
    EXPECT_FALSE(writer.finished);
    EXPECT_EQ(writer.next(4), (std::pair<size_t, size_t>{10, 0}));
    EXPECT_TRUE(writer.finished);
}

TEST(ClipboardImageTest, PicturesConvertWithinThePixelLimit) {
    EXPECT_TRUE(ClipboardImage::pixelsAllowed(8000, 8000));
    EXPECT_FALSE(ClipboardImage::pixelsAllowed(8001, 8000));
    EXPECT_FALSE(ClipboardImage::pixelsAllowed(0, 5));
    EXPECT_FALSE(ClipboardImage::pixelsAllowed(5, 0));
    EXPECT_FALSE(ClipboardImage::pixelsAllowed(-1, -1));
    EXPECT_TRUE(ClipboardImage::pixelsAllowed(1, 64000000));

    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 5, 3);
    gdk_pixbuf_fill(pixbuf, 0x102030ff);
    gchar* buffer = nullptr;
    gsize length = 0;
    ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", nullptr, nullptr));
    const Bytes png(reinterpret_cast<uint8_t*>(buffer), reinterpret_cast<uint8_t*>(buffer) + length);
    g_free(buffer);
    g_object_unref(pixbuf);
    auto bmp = ClipboardImage::convert(png, "bmp");
    ASSERT_TRUE(bmp);
    EXPECT_EQ((*bmp)[0], 'B');
    auto back = ClipboardImage::convert(*bmp, "png");
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin() + 1, back->begin() + 4), "PNG");
    EXPECT_FALSE(ClipboardImage::convert(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}, "png"));
    EXPECT_FALSE(ClipboardImage::convert(Bytes{}, "png"));

    // The reader buffers everything up to the pixels' offset: an offset outside the file (once a
    // 3.6 GB allocation for 78 bytes) or inside its headers is refused before the reader sees it.
    for (const uint32_t offset : {0xDB000000u, uint32_t(bmp->size()), 14u + 40u - 1u, 0u}) {
        Bytes forged = *bmp;
        for (int i = 0; i < 4; ++i) forged[10 + i] = uint8_t(offset >> (8 * i));
        EXPECT_FALSE(ClipboardImage::convert(forged, "png")) << offset;
    }
    // So is a colour table larger than the room before the pixels (the count alone once asked
    // the reader for 4 GB).
    Bytes forged = *bmp;
    forged[46 + 1] = 2;
    forged[46 + 3] = 0x80;
    EXPECT_FALSE(ClipboardImage::convert(forged, "png"));
}

TEST(RemoteClipboardProviderTest, TheFirstRequestFetchesAndLaterOnesUseWhatItGave) {
    int reads = 0;
    RemoteClipboardProvider provider([&] {
        ++reads;
        return ClipContent::ofText("t");
    });
    EXPECT_EQ(reads, 0);
    ASSERT_TRUE(provider.content());
    ASSERT_TRUE(provider.content());
    EXPECT_EQ(*provider.content(), ClipContent::ofText("t"));
    EXPECT_EQ(reads, 1);
    EXPECT_FALSE(provider.failed());
}

TEST(RemoteClipboardProviderTest, AFetchOfNothingFailsTheProviderAndIsReportedOnce) {
    int reads = 0, failures = 0;
    RemoteClipboardProvider provider([&] {
        ++reads;
        return ClipContent::none();
    });
    provider.onReadFailure = [&] { ++failures; };
    EXPECT_FALSE(provider.content());
    EXPECT_FALSE(provider.content());
    EXPECT_FALSE(provider.content());
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(provider.failed());
    EXPECT_FALSE(provider.cached());
}

}  // namespace
}  // namespace qxvell
