// Native video in real GTK windows on the tests' private desktop: a surface's widget paints what
// the decoder made, and a page of a web view host places surfaces through its bridge and is shown
// a real session's frames (A viewing B) in the hole it leaves, getting only notices itself. The
// same page has the program play its window's sound, which then never reaches the page.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QXVell/audio/NativeAudioCoordinator.h"
#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/NativeVideoBridge.h"
#include "QXVell/shell/WebHost.h"
#include "QXVell/video/NativeVideoCoordinator.h"
#include "QXVell/video/NativeVideoSurface.h"
#include "QXVell/video/NativeVideoView.h"
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/viewer/Viewer.h"
#include "QXVellCore/viewer/WsBridge.h"
#include "PageScript.h"
#include "TestStreams.h"
#include "tests/QXVell/TurnUntil.h"
#include "support/DesktopSession.h"
#include "support/TempDir.h"
#include "support/TwoInstances.h"

namespace qxvell::test {
namespace {

namespace fs = std::filesystem;

class NativeVideoDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        session = DesktopSession::start();
        ASSERT_TRUE(session) << "no private desktop";
        session->exportEnvironment();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        MainThread::adopt();
    }
    void TearDown() override {
        if (window) gtk_widget_destroy(window);
        // Queued widget releases run before the loop stops turning.
        turnUntil([] { return !g_main_context_pending(nullptr); }, 5000);
        MainThread::close();
        Log::resetForTesting();
    }
    GtkWidget* makeWindow(int width, int height) {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), width, height);
        return window;
    }
    // The window's pixels as the X server has them.
    GdkPixbuf* screenshot() {
        GdkWindow* w = gtk_widget_get_window(window);
        return gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
    }
    static std::array<int, 3> pixel(GdkPixbuf* shot, int x, int y) {
        const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * gdk_pixbuf_get_n_channels(shot);
        return {p[0], p[1], p[2]};
    }
    static bool near(std::array<int, 3> a, std::array<int, 3> b, int tolerance) {
        for (int i = 0; i < 3; ++i) {
            if (std::abs(a[i] - b[i]) > tolerance) return false;
        }
        return true;
    }

    std::unique_ptr<DesktopSession> session;
    GtkWidget* window = nullptr;
};

TEST_F(NativeVideoDesktopTest, TheWidgetPaintsTheDecodedPictureOfA720pStream) {
    const TestStream stream =
        encodeStream(false, 1280, 720, 60, 30, [](int n) { return patternBgra(1280, 720, n); });
    ASSERT_EQ(stream.units.size(), 60u);
    auto view = NativeVideoView::create();
    makeWindow(1280, 720);
    GtkWidget* fixed = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window), fixed);
    gtk_fixed_put(GTK_FIXED(fixed), view->widget(), 0, 0);
    gtk_widget_set_size_request(view->widget(), 1280, 720);
    gtk_widget_show_all(window);

    std::atomic<int> acks{0};
    std::vector<bool> readiness;
    NativeVideoSurface::Environment env;
    env.display = view;
    env.onMain = [](std::function<void()> work) { MainThread::post(std::move(work)); };
    auto surface = NativeVideoSurface::create(
        0, [&](uint32_t) { ++acks; }, [] {}, [&](bool ready) { readiness.push_back(ready); }, std::move(env));
    EXPECT_FALSE(gtk_widget_get_visible(view->widget())) << "hidden until its first picture";
    for (size_t i = 0; i < stream.units.size(); ++i)
        ASSERT_TRUE(surface->submit(videoBody(stream.units[i], stream.keys[i], false, 1280, 720, uint32_t(i * 16))));
    ASSERT_TRUE(turnUntil([&] { return JSON::int_(surface->stats(), "decoded", 0) == 60 && acks == 60; }));
    ASSERT_TRUE(turnUntil([&] {
        auto shown = view->shown();
        return shown && psnr(shown->pixels, stream.sourceBgra.back()) > 30;
    })) << "the last picture comes due on the frame clock";
    // The reveal comes from the main thread's queue, the picture from the view's own wake; the
    // widget is laid out once shown.
    EXPECT_TRUE(turnUntil([&] {
        return gtk_widget_get_visible(view->widget()) && !readiness.empty() &&
               gtk_widget_get_allocated_width(view->widget()) == 1280;
    }));
    EXPECT_EQ(readiness, std::vector<bool>{true});
    // The X server answers for each frame the view sent, so the next picture is never held back.
    EXPECT_TRUE(turnUntil([&] { return !view->waitingForServer(); }));

    // What the widget paints, read back from its own surface.
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1280, 720);
    cairo_t* cr = cairo_create(image);
    gtk_widget_draw(view->widget(), cr);
    cairo_destroy(cr);
    cairo_surface_flush(image);
    Bytes painted(size_t(1280) * 720 * 4);
    const int stride = cairo_image_surface_get_stride(image);
    for (int y = 0; y < 720; ++y)
        std::copy_n(cairo_image_surface_get_data(image) + y * stride, 1280 * 4, painted.begin() + y * 1280 * 4);
    cairo_surface_destroy(image);
    for (size_t i = 3; i < painted.size(); i += 4) painted[i] = 255;
    EXPECT_GT(psnr(painted, stream.sourceBgra.back()), 30);

    // A picture is painted by the view's own wake when it is due, in a frame of its own that the
    // server answers, not left to the frame clock's next tick; and it reaches the window.
    const JSON::Value before = view->figures();
    auto solid = std::make_shared<BgraPicture>();
    solid->width = 1280;
    solid->height = 720;
    solid->stride = 1280 * 4;
    solid->pixels.assign(size_t(solid->stride) * 720, 0);
    for (size_t i = 0; i < solid->pixels.size(); i += 4) solid->pixels[i + 1] = 200;  // green
    view->present(solid, double(g_get_monotonic_time()) / 1e6 + 0.005);
    ASSERT_TRUE(turnUntil([&] { return view->shown() == solid && !view->waitingForServer(); }));
    const JSON::Value after = view->figures();
    EXPECT_EQ(JSON::int_(after, "paintedDirect", 0), JSON::int_(before, "paintedDirect", 0) + 1);
    EXPECT_EQ(JSON::int_(after, "paintedOnClock", 0), JSON::int_(before, "paintedOnClock", 0));
    GdkPixbuf* shot = screenshot();
    ASSERT_TRUE(shot);
    EXPECT_TRUE(near(pixel(shot, 640, 360), {0, 200, 0}, 2));
    g_object_unref(shot);

    surface->stop();
    EXPECT_EQ(readiness, (std::vector<bool>{true, false}));
}

// A page that leaves its top-left corner transparent, paints an opaque block elsewhere and keeps
// what its WebSocket to the bridge brings.
const char* kVideoPage = R"(<!doctype html><html><head><style>
html, body { margin: 0; background: transparent; }
#block { position: absolute; left: 400px; top: 300px; width: 100px; height: 100px; background: rgb(0, 0, 255); }
#over { position: absolute; left: 30px; top: 40px; width: 20px; height: 20px; background: rgb(0, 255, 0); display: none; }
</style></head><body><div id="block"></div><div id="over"></div><script>
window.media = [];
window.ready = [];
window.addEventListener("ruel-bridge-event", (e) => {
  if (e.detail.type === "native-video-ready") window.ready.push(e.detail.payload);
});
const q = new URLSearchParams(location.search);
const ws = new WebSocket("ws://127.0.0.1:" + location.port + "/vell?token=" + q.get("token"));
ws.binaryType = "arraybuffer";
ws.onopen = () => { window.wsOpen = true; };
ws.onmessage = (e) => { const b = new Uint8Array(e.data); window.media.push([b[0], b.length]); };
</script></body></html>)";

class NativeVideoPageTest : public NativeVideoDesktopTest {
protected:
    void start(bool disabled) {
        NativeVideoDesktopTest::SetUp();
        fs::create_directories(dir / "ui" / "t");
        writeFile(dir / "ui" / "t" / "video.html", kVideoPage);
        pair = std::make_unique<TwoInstances>();
        pair->setUiDirectoryA(dir / "ui");
        ASSERT_TRUE(pair->startSignedIn()) << pair->error();
        ASSERT_TRUE(pair->waitReady()) << pair->error();
        if (disabled) {
            setenv("QXVELL_DISABLE_NATIVE_VIDEO", "1", 1);
            setenv("QXVELL_DISABLE_NATIVE_AUDIO", "1", 1);
        }
        web = WebHost::create("linux", "main", true, false);
        web->attachHost(pair->a().host);
        unsetenv("QXVELL_DISABLE_NATIVE_VIDEO");
        unsetenv("QXVELL_DISABLE_NATIVE_AUDIO");
        bridge = std::dynamic_pointer_cast<NativeVideoBridge>(web->nativeVideo());
        if (bridge) {
            auto ask = bridge->requestKeyFrame;
            bridge->requestKeyFrame = [this, ask](int64_t slot) {
                ++keyRequests;
                ask(slot);
            };
        }
        makeWindow(640, 480);
        gtk_container_add(GTK_CONTAINER(window), web->containerView());
        gtk_widget_show_all(window);
        int finished = 0;
        g_signal_connect(web->webView(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, int* count) {
                             if (event == WEBKIT_LOAD_FINISHED) ++*count;
                         }),
                         &finished);
        web->load(hostA().uiURL("t/video.html", "token=" + hostA().ws()->token));
        ASSERT_TRUE(turnUntil([&] { return finished > 0; }));
        g_signal_handlers_disconnect_by_data(web->webView(), &finished);
        ASSERT_TRUE(turnUntil([&] { return js("return window.wsOpen === true;") == "true"; }));
    }
    void TearDown() override {
        if (window) gtk_widget_destroy(window);
        window = nullptr;
        bridge.reset();
        web.reset();
        pair.reset();
        NativeVideoDesktopTest::TearDown();
    }
    VellHost& hostA() { return *pair->a().host; }

    std::optional<std::string> js(const std::string& body) {
        return pageScript(web->webView(), body, [](const std::function<bool()>& done) { return turnUntil(done); });
    }
    // The page's "nativeVideo" call and its answer.
    JSON::Value nativeVideo(const std::string& args) {
        auto text = js("return await RuelGUI.call('nativeVideo', " + args + ");");
        if (!text) return JSON::Value("no answer");
        return JSON::parseText(*text).value_or(JSON::Value("unparsable"));
    }
    JSON::Value nativeAudio(const std::string& args) {
        auto text = js("return await RuelGUI.call('nativeAudio', " + args + ");");
        if (!text) return JSON::Value("no answer");
        return JSON::parseText(*text).value_or(JSON::Value("unparsable"));
    }
    // [kind, length] of every media message the page got.
    std::vector<std::pair<int, int>> pageMedia() {
        std::vector<std::pair<int, int>> out;
        auto text = js("return window.media;");
        auto list = JSON::parseText(text.value_or("[]")).value_or(JSON::Value::array());
        for (const auto& m : list.elements()) out.emplace_back(int(JSON::toInt(m.at(0), -1)), int(JSON::toInt(m.at(1), -1)));
        return out;
    }
    // Opens B from A: the slot of the live session and B's stream.
    std::pair<int64_t, std::shared_ptr<FakeScreenStream>> openB() {
        const JSON::Value reply =
            pair->hostA().viewer()->open(pair->b().deviceId, JSON::Value::object({{"width", 640}, {"height", 360}}));
        const int64_t slot = JSON::int_(reply, "slot", -1);
        auto session = pair->hostA().viewer()->sessionAt(slot);
        if (!session || !turnUntil([&] { return session->state == ViewSession::State::live; })) return {-1, nullptr};
        return {slot, pair->b().agentPlatform->waitForStream(1, 20000)};
    }
    // B opened and its slot placed in the main window at `rect` ("x: …, y: …, w: …, h: …").
    struct Placed {
        int64_t slot = -1;
        std::shared_ptr<FakeScreenStream> stream;
        JSON::Value reply;
    };
    Placed openAndPlaceB(const std::string& rect) {
        Placed p;
        std::tie(p.slot, p.stream) = openB();
        if (p.slot >= 0 && p.stream)
            p.reply = nativeVideo("{windowId: 'main', frames: [{slot: " + std::to_string(p.slot) + ", " + rect + "}]}");
        return p;
    }

    TempDir dir;
    std::unique_ptr<TwoInstances> pair;
    std::shared_ptr<WebHost> web;
    std::shared_ptr<NativeVideoBridge> bridge;
    int keyRequests = 0;
};

class NativeVideoBridgeTest : public NativeVideoPageTest {
protected:
    void SetUp() override { start(false); }
};

TEST_F(NativeVideoBridgeTest, ARealSessionIsShownInTheHoleAndThePageGetsOnlyNotices) {
    ASSERT_TRUE(bridge);
    const auto [slot, stream, reply] = openAndPlaceB("x: 10.3, y: 20.7, w: 100.2, h: 50.4");
    ASSERT_GE(slot, 0);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(JSON::bool_(reply, "supported", false)) << reply;
    ASSERT_EQ(JSON::value(reply, "surfaces")->size(), 1u) << reply;
    EXPECT_EQ(keyRequests, 1) << "a new surface asks for a key frame";
    auto view = bridge->view(slot);
    ASSERT_TRUE(view);
    int x = -1, y = -1;
    gtk_container_child_get(GTK_CONTAINER(web->videoHostView()), view->widget(), "x", &x, "y", &y, nullptr);
    int w = 0, h = 0;
    gtk_widget_get_size_request(view->widget(), &w, &h);
    EXPECT_EQ(std::make_tuple(x, y, w, h), std::make_tuple(10, 21, 100, 50));

    // B streams an orange picture; A's viewer hands it to the surface through the WebSocket bridge.
    const TestStream orange =
        encodeStream(false, 640, 360, 40, 20, [](int) { return solidBgra(640, 360, 20, 120, 230); });
    ASSERT_EQ(orange.units.size(), 40u);
    for (size_t i = 0; i < orange.units.size(); ++i)
        stream->push(EncodedFrame(orange.units[i], orange.keys[i], i == 0, 640, 360, uint32_t(5000 + i * 16), 1));
    auto surface = bridge->surface(slot);
    ASSERT_TRUE(turnUntil([&] { return JSON::int_(surface->stats(), "decoded", 0) == 40; })) << surface->stats();
    ASSERT_TRUE(turnUntil([&] { return gtk_widget_get_visible(view->widget()); }));

    // The screen: orange in the hole, the page's own block above everything else.
    std::array<int, 3> hole{}, block{};
    ASSERT_TRUE(turnUntil([&] {
        GdkPixbuf* shot = screenshot();
        hole = pixel(shot, 60, 45);
        block = pixel(shot, 450, 350);
        g_object_unref(shot);
        return near(hole, {230, 120, 20}, 16);
    })) << hole[0] << "," << hole[1] << "," << hole[2];
    EXPECT_TRUE(near(block, {0, 0, 255}, 8)) << "the page stays on top";

    // The page heard of every frame through 17-byte notices only.
    std::vector<std::pair<int, int>> media;
    ASSERT_TRUE(turnUntil([&] {
        media = pageMedia();
        return std::count_if(media.begin(), media.end(), [](const auto& m) { return m.first == 18; }) == 40;
    }));
    for (const auto& m : media) {
        if (m.first == 18) {
            EXPECT_EQ(m.second, 17);
        }
    }
    // And B heard the acknowledgements of them.
    Agent& agentB = *pair->hostB().agent();
    ASSERT_TRUE(turnUntil([&] {
        std::lock_guard<std::mutex> guard(agentB.lock);
        for (const auto& s : agentB.sessions)
            if (s->ackTs.load() == 5000 + 39 * 16) return true;
        return false;
    }));

    // The page heard that its surface shows pictures.
    const JSON::Value ready = JSON::Value::array({JSON::Value::object({{"slot", slot}, {"ready", true}})});
    ASSERT_TRUE(turnUntil([&] { return JSON::parseText(js("return window.ready;").value_or("")) == ready; }))
        << js("return window.ready;").value_or("");

    // The window's statistics through the WebSocket bridge.
    auto stats = hostA().ws()->nativeStats(slot);
    ASSERT_TRUE(stats);
    EXPECT_EQ(JSON::int_(*stats, "decoded", 0), 40);

    // No longer listed: the surface goes, the coordinator forgets it, frames go to the page again.
    EXPECT_EQ(JSON::text(nativeVideo("{frames: []}")), R"({"supported":true,"surfaces":[]})");
    EXPECT_FALSE(bridge->surface(slot));
    EXPECT_FALSE(hostA().ws()->nativeStats(slot));
    EXPECT_EQ(gtk_widget_get_parent(view->widget()), nullptr);
    ASSERT_TRUE(turnUntil([&] { return js("return window.ready.length;") == "2"; }));
    EXPECT_EQ(js("return window.ready[1].ready;"), "false") << "a stopped surface was ready";
}

// The page's pixels are kept between pictures: what the page shows over a picture stays over the
// pictures that follow, and once it is gone the pictures show there again.
TEST_F(NativeVideoBridgeTest, WhatThePageShowsOverThePicturesStaysOverTheNextOnes) {
    ASSERT_TRUE(bridge);
    const Placed placed = openAndPlaceB("x: 10, y: 20, w: 200, h: 100");
    // Named, not bound: the lambdas below capture them.
    const int64_t slot = placed.slot;
    const auto stream = placed.stream;
    ASSERT_GE(slot, 0);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(JSON::bool_(placed.reply, "supported", false)) << placed.reply;
    auto surface = bridge->surface(slot);
    ASSERT_TRUE(surface);
    const TestStream orange =
        encodeStream(false, 640, 360, 60, 20, [](int) { return solidBgra(640, 360, 20, 120, 230); });
    ASSERT_EQ(orange.units.size(), 60u);
    const auto pushUpTo = [&](size_t end) {
        for (size_t i = end - 20; i < end; ++i)
            stream->push(EncodedFrame(orange.units[i], orange.keys[i], i == 0, 640, 360, uint32_t(5000 + i * 16), 1));
        return turnUntil([&] { return JSON::int_(surface->stats(), "decoded", 0) == int64_t(end); });
    };
    const auto rendered = [&] {
        return js("return await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));") == "true";
    };
    // `under`: where the page's element would be; `open`: where the page is always transparent.
    const auto shows = [&](std::array<int, 3> under) {
        std::array<int, 3> at{}, open{};
        const bool ok = turnUntil([&] {
            GdkPixbuf* shot = screenshot();
            at = pixel(shot, 40, 50);
            open = pixel(shot, 150, 70);
            g_object_unref(shot);
            return near(at, under, 16) && near(open, {230, 120, 20}, 16);
        });
        EXPECT_TRUE(ok) << "under the element " << at[0] << "," << at[1] << "," << at[2] << "; elsewhere " << open[0] << ","
                        << open[1] << "," << open[2];
        return ok;
    };

    ASSERT_TRUE(pushUpTo(20)) << surface->stats();
    ASSERT_TRUE(shows({230, 120, 20}));

    ASSERT_EQ(js("document.querySelector('#over').style.display = 'block'; return true;"), "true");
    ASSERT_TRUE(rendered());
    ASSERT_TRUE(pushUpTo(40)) << surface->stats();
    ASSERT_TRUE(shows({0, 255, 0})) << "the page's element is painted over the pictures";

    ASSERT_EQ(js("document.querySelector('#over').style.display = 'none'; return true;"), "true");
    ASSERT_TRUE(rendered());
    ASSERT_TRUE(pushUpTo(60)) << surface->stats();
    ASSERT_TRUE(shows({230, 120, 20})) << "the pictures show where the element was";
}

TEST_F(NativeVideoBridgeTest, TheWindowsSoundIsPlayedHereUntilThePageLetsItGoOrGoesAway) {
    auto sound = std::dynamic_pointer_cast<NativeAudioCoordinator>(hostA().ws()->nativeAudio.get());
    ASSERT_TRUE(sound);
    const Bytes body = {1, 0, 0, 0, 9, 0xff, 0xf1, 0x50, 0x80, 0x01, 0x1f, 0xfc, 0x21};
    EXPECT_EQ(JSON::text(nativeAudio("{slot: 7, on: true}")), R"({"slot":7,"supported":true})");
    EXPECT_EQ(sound->playing(""), 7);
    EXPECT_TRUE(hostA().ws()->forward(7, 23, body));
    // Another slot's sound is still the page's.
    EXPECT_TRUE(hostA().ws()->forward(8, 23, body));
    ASSERT_TRUE(turnUntil([&] { return !pageMedia().empty(); }));
    EXPECT_EQ(pageMedia(), (std::vector<std::pair<int, int>>{{23, int(body.size() + 3)}}));
    ASSERT_TRUE(turnUntil([&] { return sound->counters("") && sound->counters("")->taken == 1; }));
    // Let go: the page hears the slot again.
    EXPECT_EQ(JSON::text(nativeAudio("{slot: 7, on: false}")), R"({"slot":-1,"supported":true})");
    EXPECT_EQ(sound->playing(""), -1);
    EXPECT_TRUE(hostA().ws()->forward(7, 23, body));
    ASSERT_TRUE(turnUntil([&] { return pageMedia().size() == 2; }));
    // Out-of-range slots play nothing.
    EXPECT_EQ(JSON::text(nativeAudio("{slot: 65536, on: true}")), R"({"slot":-1,"supported":true})");
    // A page that goes away takes its sound with it.
    EXPECT_EQ(JSON::text(nativeAudio("{slot: 7, on: true}")), R"({"slot":7,"supported":true})");
    int started = 0;
    g_signal_connect(web->webView(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, int* count) {
                         if (event == WEBKIT_LOAD_STARTED) ++*count;
                     }),
                     &started);
    web->load(hostA().uiURL("t/video.html", "token=" + hostA().ws()->token + "&again=1"));
    ASSERT_TRUE(turnUntil([&] { return started > 0 && sound->playing("") == -1; }));
    g_signal_handlers_disconnect_by_data(web->webView(), &started);
    sound->waitForEndedForTesting();
}

TEST_F(NativeVideoBridgeTest, PlacementRulesKeyRequestsAndWindows) {
    ASSERT_TRUE(bridge);
    auto coordinator = NativeVideoCoordinator::install(hostA());
    EXPECT_EQ(std::dynamic_pointer_cast<NativeVideoCoordinator>(hostA().ws()->nativeVideo.get()), coordinator)
        << "one coordinator per host";
    const std::string frames = "[{slot: 2, x: 0, y: 0, w: 16384, h: 10}, {slot: 3, x: 0, y: 0, w: 16385, h: 10},"
                               " {slot: 65536, x: 0, y: 0, w: 10, h: 10}, {slot: 4, x: 1, y: 1, w: 0, h: 10}]";
    JSON::Value reply = nativeVideo("{windowId: '', frames: " + frames + "}");
    ASSERT_TRUE(JSON::bool_(reply, "supported", false));
    ASSERT_EQ(JSON::value(reply, "surfaces")->size(), 1u) << reply;
    EXPECT_EQ(JSON::int_(JSON::value(reply, "surfaces")->at(0), "slot", -1), 2);
    EXPECT_EQ(keyRequests, 1);
    // The same message again, with "main" for the main window: nothing new, no key request.
    auto first = bridge->surface(2);
    reply = nativeVideo("{windowId: 'main', frames: " + frames + "}");
    EXPECT_EQ(bridge->surface(2), first);
    EXPECT_EQ(keyRequests, 1);
    EXPECT_EQ(coordinator->find("", 2), first);

    // Draw mode: placed again, the surface asks once.
    hostA().ws()->forward(2, 120, Bytes{0, 0, 0, 1});
    EXPECT_TRUE(JSON::bool_(first->stats(), "drawMode", false));
    nativeVideo("{frames: " + frames + "}");
    nativeVideo("{frames: " + frames + "}");
    EXPECT_EQ(keyRequests, 2);

    // A clip inside the surface masks it; a clip that misses leaves nothing and stays masked; the
    // whole surface within half a point is no mask.
    struct Clip {
        const char* clip;
        bool masked;
    };
    for (const Clip& c : {Clip{"{x: 10, y: 0, w: 20, h: 5}", true}, Clip{"{x: 20000, y: 0, w: 5, h: 5}", true},
                          Clip{"{x: 0.2, y: -0.3, w: 16384.4, h: 10}", false}}) {
        reply = nativeVideo("{frames: [{slot: 2, x: 0, y: 0, w: 16384, h: 10, clip: " + std::string(c.clip) + "}]}");
        EXPECT_EQ(JSON::bool_(JSON::value(reply, "surfaces")->at(0), "masked", !c.masked), c.masked) << c.clip;
    }

    // A page cannot name another window: the view's own name goes with its messages.
    nativeVideo("{windowId: 'screen-1', frames: [{slot: 2, x: 0, y: 0, w: 16384, h: 10}]}");
    EXPECT_EQ(bridge->windowName(), "");
    EXPECT_EQ(bridge->surface(2), first);

    // Another window: every surface of the old one goes first.
    const auto handle = [&](const std::string& args) {
        return bridge->handle(JSON::parseText(args).value_or(JSON::Value())).value_or(JSON::Value());
    };
    reply = handle(R"({"windowId": "screen-1", "frames": [{"slot": 2, "x": 0, "y": 0, "w": 10, "h": 10}]})");
    EXPECT_EQ(bridge->windowName(), "screen-1");
    EXPECT_FALSE(coordinator->find("", 2));
    EXPECT_TRUE(coordinator->find("screen-1", 2));
    EXPECT_NE(bridge->surface(2), first);

    // Frames that are not a list of objects count as none.
    reply = handle(R"({"windowId": "screen-1", "frames": [{"slot": 2, "x": 0, "y": 0, "w": 10, "h": 10}, 5]})");
    EXPECT_EQ(JSON::value(reply, "surfaces")->size(), 0u);
    EXPECT_FALSE(coordinator->find("screen-1", 2));
}

TEST_F(NativeVideoBridgeTest, TheBackdropFollowsThePageTheme) {
    const auto backdropAt = [&] {
        std::array<int, 3> colour{};
        turnUntil([&] {
            GdkPixbuf* shot = screenshot();
            colour = pixel(shot, 5, 5);
            g_object_unref(shot);
            return colour[0] > 200;
        }, 10000);
        return colour;
    };
    nativeVideo("{light: true, frames: []}");
    EXPECT_TRUE(near(backdropAt(), {232, 237, 240}, 3));
    nativeVideo("{light: false, frames: []}");
    GdkPixbuf* shot = nullptr;
    std::array<int, 3> dark{};
    ASSERT_TRUE(turnUntil([&] {
        shot = screenshot();
        dark = pixel(shot, 5, 5);
        g_object_unref(shot);
        return near(dark, {8, 15, 26}, 3);
    }, 20000)) << dark[0] << "," << dark[1] << "," << dark[2];
}

class NativeVideoDisabledTest : public NativeVideoPageTest {
protected:
    void SetUp() override { start(true); }
};

TEST_F(NativeVideoDisabledTest, TheVariablesLeaveAllVideoAndSoundToThePage) {
    EXPECT_FALSE(web->nativeVideo());
    EXPECT_FALSE(web->nativeAudio());
    EXPECT_EQ(JSON::text(nativeAudio("{slot: 0, on: true}")), R"({"supported":false})");
    EXPECT_FALSE(hostA().ws()->nativeAudio.get());
    EXPECT_EQ(JSON::text(nativeVideo("{frames: [{slot: 0, x: 0, y: 0, w: 10, h: 10}]}")), R"({"supported":false})");
    EXPECT_FALSE(hostA().ws()->nativeVideo.get());
    const TestStream stream = encodeStream(false, 64, 48, 1, 30, [](int n) { return patternBgra(64, 48, n); });
    const Bytes body = videoBody(stream.units[0], true, false, 64, 48, 7);
    EXPECT_TRUE(hostA().ws()->forward(0, 18, body));
    ASSERT_TRUE(turnUntil([&] { return !pageMedia().empty(); }));
    EXPECT_EQ(pageMedia().front(), std::make_pair(18, int(body.size() + 3)));
}

}  // namespace
}  // namespace qxvell::test
