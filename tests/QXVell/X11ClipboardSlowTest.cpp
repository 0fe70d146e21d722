// The X clipboard against xclip as the other program, on a private X server (Xvfb): text, pictures and
// file lists both ways (large ones in pieces), the change count, and promised content that is
// fetched only when xclip pastes it.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
// After the test framework, whose own `None` the X library's macro would replace.
#include <X11/Xlib.h>

#include <atomic>
#include <cstring>

#include "QXVell/clipboard/ClipboardImage.h"
#include "QXVell/clipboard/ClipboardText.h"
#include "QXVell/clipboard/X11Clipboard.h"
#include "QXVellCore/foundation/Clock.h"
#include "support/XvfbServer.h"
#include "support/TempDir.h"
#include "support/Xclip.h"
#include "tests/QXVell/Eventually.h"

namespace qxvell {
namespace {

using test::xclipRun;
using test::XclipCopy;

Bytes pngOf(int width, int height) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    gdk_pixbuf_fill(pixbuf, 0x3366ccff);
    gchar* buffer = nullptr;
    gsize length = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", nullptr, nullptr);
    Bytes out(reinterpret_cast<uint8_t*>(buffer), reinterpret_cast<uint8_t*>(buffer) + length);
    g_free(buffer);
    g_object_unref(pixbuf);
    return out;
}

// A 1-bit BMP of that size: small enough to copy even when its pixels are many.
std::string bmpOf(int width, int height) {
    const uint32_t row = uint32_t((width + 31) / 32 * 4);
    const uint32_t pixels = row * uint32_t(height);
    const uint32_t offset = 14 + 40 + 8;
    std::string out(offset + pixels, '\0');
    auto put = [&](size_t at, uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out[at + size_t(i)] = char((value >> (8 * i)) & 0xFF);
    };
    out[0] = 'B';
    out[1] = 'M';
    put(2, offset + pixels, 4);
    put(10, offset, 4);
    put(14, 40, 4);
    put(18, uint32_t(width), 4);
    put(22, uint32_t(height), 4);
    put(26, 1, 2);
    put(28, 1, 2);
    put(34, pixels, 4);
    put(46, 2, 4);
    put(58, 0xFFFFFF, 4);  // the second palette entry: white
    return out;
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class X11ClipboardSlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        x = test::XvfbServer::start(640, 480);
        ASSERT_TRUE(x);
        clip = X11Clipboard::open(display());
        ASSERT_TRUE(clip);
    }
    void TearDown() override {
        copy.reset();
        clip.reset();
    }
    const std::string& display() { return x->display(); }
    test::XclipRun paste(const std::string& target = "UTF8_STRING") {
        return xclipRun(display(), {"-selection", "clipboard", "-t", target, "-o"});
    }
    // xclip copies `data`; waits until the clipboard has seen it.
    void copyWithXclip(const std::string& data, const std::string& target = "UTF8_STRING") {
        // The earlier copy goes first, so that its end is not taken for the new one's start.
        if (copy) {
            copy.reset();
            ASSERT_TRUE(test::eventually([&] { return paste("TARGETS").status != 0; }));
        }
        const int64_t before = clip->changeCount();
        copy = XclipCopy::start(display(), {"-selection", "clipboard", "-t", target}, data);
        ASSERT_TRUE(copy);
        ASSERT_TRUE(test::eventually([&] { return paste("TARGETS").out.find(target) != std::string::npos; }));
        ASSERT_TRUE(test::eventually([&] { return clip->changeCount() > before; }));
    }
    // What xclip lists as the clipboard's targets, once the offer has reached the server.
    std::string targets() {
        std::string out;
        test::eventually([&] {
            out = paste("TARGETS").out;
            return out.find("TIMESTAMP") != std::string::npos;
        });
        return out;
    }

    std::unique_ptr<test::XvfbServer> x;
    std::unique_ptr<X11Clipboard> clip;
    std::unique_ptr<XclipCopy> copy;
};

TEST_F(X11ClipboardSlowTest, TextGoesBothWaysAndEachCopyMovesTheCount) {
    const int64_t start = clip->changeCount();
    clip->writeText("你好");
    EXPECT_EQ(clip->changeCount(), start + 1) << "the count moves before the write returns";
    auto run = paste();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "你好");
    EXPECT_EQ(paste("STRING").out, "??") << "Latin-1 cannot hold it";
    EXPECT_EQ(clip->readText(), "你好") << "our own, without the server";

    copyWithXclip("from xclip");
    EXPECT_EQ(clip->readText(), "from xclip");
    EXPECT_EQ(clip->kinds(), ClipContent::ofText(""));
    EXPECT_EQ(clip->readImage(), std::nullopt);
    EXPECT_TRUE(clip->readFiles().empty());
    copyWithXclip("caf\xe9", "STRING");
    EXPECT_EQ(clip->readText(), "café") << "STRING is Latin-1";

    // A 5 MB text goes in pieces, both ways.
    std::string large(5 << 20, 'x');
    for (size_t i = 0; i < large.size(); i += 4093) large[i] = char('a' + i % 26);
    copyWithXclip(large);
    auto got = clip->readText();
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == large) << got->size();
    clip->writeText(large + "!");
    copy.reset();
    run = paste();
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out == large + "!") << run.out.size();
}

TEST_F(X11ClipboardSlowTest, PicturesArePngAsTheyAreOrConvertedWithinTheLimits) {
    const Bytes png = pngOf(40, 30);
    clip->writeImage(png);
    auto run = paste("image/png");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out == text(png)) << "byte-identical";
    run = paste("image/bmp");
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.out.substr(0, 2), "BM");
    EXPECT_EQ(clip->readImage(), png);
    EXPECT_EQ(clip->kinds(), ClipContent::ofImage({}));

    // Bytes that are not a picture still go out as PNG, without a BMP beside them.
    clip->writeImage(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_EQ(paste("image/png").out, std::string("\1\2\3\4\5\6\7\x08\x09"));
    EXPECT_EQ(targets().find("image/bmp"), std::string::npos);

    copyWithXclip(std::string("\x89PNG\r\n\x1a", 7), "image/png");
    EXPECT_EQ(clip->readImage(), std::nullopt) << "7 bytes are not taken";

    copyWithXclip(bmpOf(31, 7), "image/bmp");
    auto converted = clip->readImage();
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->size() >= 8 ? std::string(converted->begin() + 1, converted->begin() + 4) : "", "PNG");

    copyWithXclip(bmpOf(8001, 8000), "image/bmp");
    EXPECT_EQ(clip->readImage(), std::nullopt) << "over 64,000,000 pixels";
}

TEST_F(X11ClipboardSlowTest, FileListsAreUrisOfLocalPaths) {
    test::TempDir dir;
    const std::string path = (dir / "a b.txt").string();
    test::writeFile(path, "a");
    clip->writeFiles({path, "/tmp/ü"});
    const std::string uris = paste("text/uri-list").out;
    EXPECT_EQ(uris, "file://" + dir.path().string() + "/a%20b.txt\r\nfile:///tmp/%C3%BC\r\n");
    EXPECT_EQ(paste("x-special/gnome-copied-files").out,
              "copy\nfile://" + dir.path().string() + "/a%20b.txt\nfile:///tmp/%C3%BC");
    EXPECT_NE(paste("UTF8_STRING").status, 0);

    copyWithXclip("# a comment\r\nfile:///x/a%20b.txt\r\nhttp://example.com/y\r\nfile://elsewhere/z\r\n"
                  "file://localhost/tmp/%E4%BD%A0\r\n",
                  "text/uri-list");
    EXPECT_EQ(clip->readFiles(), (std::vector<std::string>{"/x/a b.txt", "/tmp/你"}));
    EXPECT_EQ(clip->kinds(), ClipContent::ofFiles(std::vector<std::string>(4)));
}

TEST_F(X11ClipboardSlowTest, APromiseIsFetchedOnceWhenSomethingPastesIt) {
    std::atomic<int> fetches{0};
    std::atomic<int> reinstalls{0};
    clip->offerPromised(1, 1, [&] {
        ++fetches;
        return ClipContent::ofText("promised");
    }, [&](const std::function<void()>&) { return ++reinstalls, true; });
    EXPECT_NE(targets().find("UTF8_STRING"), std::string::npos);
    EXPECT_EQ(clip->kinds(), ClipContent::ofText(""));
    EXPECT_EQ(clip->readText(), std::nullopt) << "our own promise is not fetched for ourselves";
    EXPECT_EQ(fetches, 0);
    EXPECT_EQ(paste().out, "promised");
    EXPECT_EQ(paste("STRING").out, "promised");
    EXPECT_EQ(fetches, 1);

    // An image and a file list, each announced by its targets and fetched by the paste.
    const Bytes png = pngOf(4, 4);
    clip->offerPromised(2, 1, [&] {
        ++fetches;
        return ClipContent::ofImage(png);
    }, nullptr);
    EXPECT_NE(targets().find("image/png"), std::string::npos);
    EXPECT_EQ(fetches, 1);
    EXPECT_TRUE(paste("image/png").out == text(png));
    EXPECT_EQ(paste("image/bmp").out.substr(0, 2), "BM");
    EXPECT_EQ(fetches, 2);

    clip->offerPromised(3, 5000, [&] {
        ++fetches;
        return ClipContent::ofFiles({"/r/one", "/r/t w o"});
    }, nullptr);
    EXPECT_NE(targets().find("text/uri-list"), std::string::npos);
    EXPECT_EQ(fetches, 2);
    EXPECT_EQ(paste("text/uri-list").out, "file:///r/one\r\nfile:///r/t%20w%20o\r\n");
    EXPECT_EQ(fetches, 3);
    EXPECT_EQ(reinstalls, 0);

    // Kind 0 leaves the clipboard empty for everyone.
    clip->offerPromised(0, 0, nullptr, nullptr);
    EXPECT_EQ(targets().find("text/uri-list"), std::string::npos);
    EXPECT_NE(paste().status, 0);
    EXPECT_NE(paste("text/uri-list").status, 0);
    EXPECT_EQ(clip->kinds(), ClipContent::none());
    EXPECT_EQ(fetches, 3);
}

TEST_F(X11ClipboardSlowTest, AFailedFetchIsRefusedReportedOnceAndReofferedOnlyWhileCurrent) {
    std::atomic<int> fetches{0};
    std::atomic<int> reinstalls{0};
    std::atomic<bool> current{false};  // what the clipboard sync answers
    std::atomic<int64_t> failedAt{0}, reinstalledAt{0};
    X11Clipboard::Reinstall reinstall = [&](const std::function<void()>& redeclare) {
        reinstalledAt = Clock::ms();
        const bool put = current.load();
        if (put) redeclare();
        ++reinstalls;  // last: the test reads what came before it
        return put;
    };
    const auto failing = [&] {
        ++fetches;
        failedAt = Clock::ms();
        return ClipContent::none();
    };
    // Declined: the failed promise stays, and neither fetches nor reports again.
    clip->offerPromised(1, 1, failing, reinstall);
    EXPECT_NE(targets().find("UTF8_STRING"), std::string::npos);
    EXPECT_NE(paste("text/plain;charset=utf-8").status, 0);
    ASSERT_TRUE(test::eventually([&] { return reinstalls.load() == 1; }));
    EXPECT_NE(paste().status, 0);
    EXPECT_NE(paste("STRING").status, 0);
    EXPECT_EQ(fetches, 1);
    EXPECT_EQ(reinstalls, 1);

    // Still current: put back 0.1 s later as a fresh promise, whose paste fetches again.
    current = true;
    clip->offerPromised(1, 1, failing, reinstall);
    EXPECT_NE(targets().find("UTF8_STRING"), std::string::npos);
    const int64_t before = clip->changeCount();
    EXPECT_NE(paste("text/plain;charset=utf-8").status, 0);
    ASSERT_TRUE(test::eventually([&] { return reinstalls.load() == 2; }));
    EXPECT_GE(reinstalledAt - failedAt, X11Clipboard::kReofferMs);
    EXPECT_GT(clip->changeCount(), before) << "the promise was put back";
    EXPECT_EQ(fetches, 2);
    EXPECT_NE(paste("text/plain;charset=utf-8").status, 0);
    EXPECT_EQ(fetches, 3);
    ASSERT_TRUE(test::eventually([&] { return reinstalls.load() == 3; }));

    // A second offer made before the re-offer is due: the failed promise is not put back.
    std::atomic<int> later{0};
    clip->offerPromised(1, 1, [&] {
        clip->offerPromised(1, 1, [] { return ClipContent::ofText("second"); },
                            [&](const std::function<void()>&) { return ++later, true; });
        failedAt = Clock::ms();
        return ClipContent::none();
    }, reinstall);
    // (xclip falls back from UTF8_STRING to STRING, which the second promise would answer.)
    EXPECT_NE(paste("text/plain;charset=utf-8").status, 0);
    EXPECT_EQ(paste().out, "second");
    // A re-offer would be due by now; a paste after that goes through the clipboard's loop, which
    // runs what is due first.
    ASSERT_TRUE(test::eventually([&] { return Clock::ms() > failedAt + X11Clipboard::kReofferMs; }));
    EXPECT_EQ(paste().out, "second");
    EXPECT_EQ(reinstalls, 3);
    EXPECT_EQ(later, 0);
}

}  // namespace
}  // namespace qxvell

namespace qxvell {
namespace {

TEST_F(X11ClipboardSlowTest, TheTextHelperSetsAndReadsTheDisplaysClipboard) {
    ClipboardText helper(display());
    EXPECT_TRUE(helper.set("给受控端"));
    auto run = xclipRun(display(), {"-selection", "clipboard", "-o"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "给受控端");
    copyWithXclip("back");
    EXPECT_EQ(helper.get(), "back");

    ClipboardText nowhere("127.0.0.1:97");
    EXPECT_FALSE(nowhere.set("x"));
    EXPECT_EQ(nowhere.get(), std::nullopt);
}

}  // namespace
}  // namespace qxvell

namespace qxvell {
namespace {

// A requestor written with the bare library, for what xclip does not ask: MULTIPLE and TIMESTAMP.
class BareRequestor {
public:
    explicit BareRequestor(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
        if (!d_) return;
        w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(d_, w_, PropertyChangeMask);
    }
    ~BareRequestor() {
        if (d_) XCloseDisplay(d_);
    }
    Display* d() { return d_; }
    Window w() { return w_; }
    Atom atom(const char* name) { return XInternAtom(d_, name, False); }
    // Asks and waits (under a hang guard) for the answer: the property it names, or None.
    Atom convert(Atom target, Atom property) {
        XConvertSelection(d_, atom("CLIPBOARD"), target, property, w_, CurrentTime);
        XEvent event;
        const bool answered = test::eventually([&] { return XCheckTypedWindowEvent(d_, w_, SelectionNotify, &event); });
        return answered ? event.xselection.property : None;
    }
    std::vector<unsigned long> longs(Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> out;
        if (XGetWindowProperty(d_, w_, property, 0, 1024, False, AnyPropertyType, &type, &format, &items, &after, &data) ==
                Success && data && format == 32) {
            const auto* values = reinterpret_cast<unsigned long*>(data);
            out.assign(values, values + items);
        }
        if (data) XFree(data);
        return out;
    }
    std::string bytes(Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(d_, w_, property, 0, 1024, False, AnyPropertyType, &type, &format, &items, &after, &data) ==
                Success && data && format == 8) {
            out.assign(reinterpret_cast<char*>(data), items);
        }
        if (data) XFree(data);
        return out;
    }

private:
    Display* d_ = nullptr;
    Window w_ = None;
};

TEST_F(X11ClipboardSlowTest, MultipleServesEachPairAndTimestampIsTheClaimsTime) {
    clip->writeText("several");
    BareRequestor bare(display());
    ASSERT_TRUE(bare.d());
    const Atom one = bare.atom("ONE"), two = bare.atom("TWO"), pairs = bare.atom("PAIRS");
    const long request[] = {long(bare.atom("UTF8_STRING")), long(one), long(bare.atom("image/png")), long(two)};
    XChangeProperty(bare.d(), bare.w(), pairs, bare.atom("ATOM_PAIR"), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(request), 4);
    ASSERT_EQ(bare.convert(bare.atom("MULTIPLE"), pairs), pairs);
    EXPECT_EQ(bare.bytes(one), "several");
    const auto answered = bare.longs(pairs);
    ASSERT_EQ(answered.size(), 4u);
    EXPECT_EQ(answered[1], one);
    EXPECT_EQ(answered[3], None) << "no picture to give";

    const Atom stamp = bare.atom("STAMP");
    ASSERT_EQ(bare.convert(bare.atom("TIMESTAMP"), stamp), stamp);
    const auto time = bare.longs(stamp);
    ASSERT_EQ(time.size(), 1u);
    EXPECT_NE(time[0], 0u);
    EXPECT_EQ(bare.convert(bare.atom("application/x-unknown"), one), None);
}

}  // namespace
}  // namespace qxvell
