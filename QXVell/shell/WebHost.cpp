#include "QXVell/shell/WebHost.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <utility>

#include "QXVell/shell/FileChooser.h"
#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/NativeAudioBridge.h"
#include "QXVell/shell/NativeVideoBridge.h"
#include "QXVell/shell/PageLayer.h"
#include "QXVell/shell/PageScripts.h"
#include "QXVell/video/NativeVideoCoordinator.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

namespace {

constexpr guint kLoadTimeoutSeconds = 60;

std::string lower(const char* text) {
    if (!text) return "";
    gchar* down = g_ascii_strdown(text, -1);
    std::string out = down;
    g_free(down);
    return out;
}

// Scheme, host and port of an address; port −1 when it names none and the scheme has no default.
struct Address {
    std::string scheme;
    std::string host;
    int port = -1;
};

std::optional<Address> address(const char* uri) {
    if (!uri || !*uri) return std::nullopt;
    Address out;
    // The scheme alone for any address (a data: address need not parse as a whole).
    out.scheme = lower(g_uri_peek_scheme(uri));
    if (out.scheme.empty()) return std::nullopt;
    if (out.scheme != "http" && out.scheme != "https") return out;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return std::nullopt;
    const char* host = g_uri_get_host(parsed);
    out.host = host ? host : "";
    out.port = g_uri_get_port(parsed);
    if (out.port < 0) out.port = out.scheme == "http" ? 80 : 443;
    g_uri_unref(parsed);
    return out;
}

bool isUIAddress(const std::optional<Address>& a, int uiPort) {
    return a && uiPort > 0 && a->scheme == "http" && a->host == "127.0.0.1" && a->port == uiPort;
}

gboolean drawVideoBackground(GtkWidget* widget, cairo_t* cr, gpointer) {
    NativeVideoBridge::paintBackdrop(widget, cr);
    return FALSE;
}

// The page's world and the relay's, top frame only, at document start.
void addScript(WebKitUserContentManager* manager, const std::string& source, const char* world) {
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

// Page rendering is not held near 60 frames per second; skipped where WebKit lacks the switch.
void unpinFrameRate(WebKitSettings* settings) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    if (!features) return;
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        const char* id = webkit_feature_get_identifier(feature);
        if (id && std::string(id) == "PreferPageRenderingUpdatesNear60FPSEnabled")
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(features);
}

}  // namespace

std::shared_ptr<WebHost> WebHost::create(const std::string& platformName, const std::string& windowName,
                                         bool inspectable, bool widen, WebKitWebView* related) {
    std::shared_ptr<WebHost> self(new WebHost(platformName, windowName));
    self->build(inspectable, widen, related);
    return self;
}

WebHost::WebHost(std::string platformName, std::string windowName)
    : platformName_(std::move(platformName)), windowName_(std::move(windowName)) {}

void WebHost::build(bool inspectable, bool widen, WebKitWebView* related) {
    auto* manager = webkit_user_content_manager_new();
    manager_ = manager;
    // The default network session: cookies and local storage persist and are shared by all views.
    // The scripts and their bridge stay this view's own, also in a shared process.
    webView_ = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager,
                                                      "related-view", related, nullptr)
                                       : g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
    g_object_ref_sink(webView_);

    container_ = gtk_overlay_new();
    g_object_ref_sink(container_);
    // The native video surfaces' layer: their widgets sit where the page leaves a hole. A layout,
    // unlike a plain fixed container, does not ask for its children's size, so a surface that
    // reaches past the window never grows it.
    videoHost_ = gtk_layout_new(nullptr, nullptr);
    g_signal_connect(videoHost_, "draw", G_CALLBACK(drawVideoBackground), nullptr);
    gtk_container_add(GTK_CONTAINER(container_), videoHost_);
    gtk_overlay_add_overlay(GTK_OVERLAY(container_), GTK_WIDGET(webView_));
    // A new picture repaints its area of the window; the page over it need not be drawn again.
    bool keepPage = true;
#ifdef QXVELL_DEV
    // Developer builds: "0" draws the page with every picture as before, for comparing the two.
    if (const char* keep = std::getenv("QXVELL_KEEP_PAGE_LAYER")) keepPage = std::string(keep) != "0";
#endif
    if (keepPage) PageLayer::attach(GTK_WIDGET(webView_), videoHost_);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(webView_, &clear);

    addScript(manager, PageScripts::bridge(platformName_, widen), nullptr);
    addScript(manager, PageScripts::keys(), nullptr);
    addScript(manager, PageScripts::relay(), PageScripts::kRelayWorld);

    WebKitSettings* settings = webkit_web_view_get_settings(webView_);
    unpinFrameRate(settings);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, inspectable);
    webkit_settings_set_enable_media_stream(settings, TRUE);

    // Every handler gets this object as its data and is disconnected by the destructor.
    g_signal_connect(manager, "script-message-received::ruel",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, WebHost* self) {
                         JSCValue* value = webkit_javascript_result_get_js_value(result);
                         if (!jsc_value_is_string(value)) return;
                         gchar* text = jsc_value_to_string(value);
                         const std::string body = text ? text : "";
                         g_free(text);
                         self->handleMessage(body);
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_in_world(manager, "ruel", PageScripts::kRelayWorld);

    // The top frame's loads only (a frame inside the page has no such signal).
    g_signal_connect(webView_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, WebHost* self) {
                         if (event == WEBKIT_LOAD_STARTED) self->pageStarted();
                         if (event == WEBKIT_LOAD_COMMITTED) self->committed_ = true;
                         if (event != WEBKIT_LOAD_FINISHED) self->keepOnUI();
                         if (event == WEBKIT_LOAD_FINISHED) self->pageFinished();
                     }),
                     this);
    g_signal_connect(webView_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    WebHost* self) -> gboolean {
                         if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                         return self->decideNavigation(decision, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION);
                     }),
                     this);
    g_signal_connect(webView_, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, WebHost* self) -> GtkWidget* {
                         WebKitURIRequest* request = webkit_navigation_action_get_request(action);
                         const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
                         if (uri && webkit_navigation_action_is_user_gesture(action)) self->openOutside(uri);
                         return nullptr;
                     }),
                     this);
    g_signal_connect(webView_, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, WebHost* self) -> gboolean {
                         return self->permission(request);
                     }),
                     this);
    g_signal_connect(webView_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, WebHost* self) {
                         self->pageCrashed();
                     }),
                     this);
    g_signal_connect(webView_, "run-file-chooser",
                     G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* request, WebHost* self) -> gboolean {
                         self->runFileChooser(request);
                         return TRUE;
                     }),
                     this);
    // Page dialogs (alert, confirm, prompt) are not shown.
    g_signal_connect(webView_, "script-dialog",
                     G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog*, WebHost*) -> gboolean { return TRUE; }), this);
    g_signal_connect(webView_, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent* event, WebHost* self) -> gboolean {
                         self->keepPress(event);
                         return FALSE;
                     }),
                     this);
    // Connected ahead of WebKit's own handler, which then gives the page its drop as usual.
    g_signal_connect(webView_, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                                    WebHost* self) {
                         gchar** uris = gtk_selection_data_get_uris(data);
                         if (!uris) return;
                         std::vector<std::string> list;
                         for (gchar** uri = uris; *uri; ++uri) list.emplace_back(*uri);
                         g_strfreev(uris);
                         self->dropped(list);
                     }),
                     this);
}

WebHost::~WebHost() {
    teardownMedia();
    if (manager_) {
        auto* manager = WEBKIT_USER_CONTENT_MANAGER(manager_);
        g_signal_handlers_disconnect_by_data(manager, this);
        if (!detached_)
            webkit_user_content_manager_unregister_script_message_handler_in_world(manager, "ruel",
                                                                                   PageScripts::kRelayWorld);
        g_object_unref(manager);
    }
    if (webView_) {
        g_signal_handlers_disconnect_by_data(webView_, this);
        g_object_unref(webView_);
    }
    if (container_) {
        // A window that held the container has let it go by now; destroying it ends the web view.
        gtk_widget_destroy(container_);
        g_object_unref(container_);
    }
    if (lastPress_) gdk_event_free(lastPress_);
}

void WebHost::attachHost(const std::shared_ptr<VellHost>& host) {
    host_ = host;
    std::weak_ptr<WebHost> weak = weak_from_this();
    // Both read in every build: a way around a decoder, driver or sound server that misbehaves on
    // some machine.
    const auto disabled = [](const char* name) {
        const char* value = std::getenv(name);
        return value && std::string(value) == "1";
    };
    if (!disabled("QXVELL_DISABLE_NATIVE_AUDIO")) {
        setNativeAudio(std::make_shared<NativeAudioBridge>(
            NativeAudioBridge::install(*host), [weak](int64_t slot, bool playing, const std::string& why) {
                if (auto self = weak.lock())
                    self->emit("native-audio",
                               JSON::Value::object({{"slot", slot}, {"playing", playing}, {"error", why}}));
            }));
    }
    if (disabled("QXVELL_DISABLE_NATIVE_VIDEO")) return;
    setNativeVideo(NativeVideoBridge::create(host, videoHost_, NativeVideoCoordinator::install(*host),
                                             [weak](int64_t slot, bool ready) {
                                                 if (auto self = weak.lock())
                                                     self->emit("native-video-ready",
                                                                JSON::Value::object({{"slot", slot}, {"ready", ready}}));
                                             }));
}

void WebHost::setNativeVideo(std::shared_ptr<VideoBridge> bridge) {
    if (nativeVideo_ && nativeVideo_ != bridge) nativeVideo_->teardown();
    nativeVideo_ = std::move(bridge);
}

void WebHost::setNativeAudio(std::shared_ptr<AudioBridge> bridge) {
    if (nativeAudio_ && nativeAudio_ != bridge) nativeAudio_->teardown();
    nativeAudio_ = std::move(bridge);
}

void WebHost::load(const std::string& url) {
    if (MainThread::isCurrent()) return loadNow(url);
    MainThread::post([weak = weak_from_this(), url] {
        if (auto self = weak.lock()) self->loadNow(url);
    });
}

void WebHost::reload() {
    MainThread::post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && !self->lastURL_.empty()) self->loadNow(self->lastURL_);
    });
}

void WebHost::loadNow(const std::string& url) {
    lastURL_ = url;
    // The page shown now is on its way out.
    ready_ = false;
    ++page_;
    WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
    webkit_web_view_load_request(webView_, request);
    g_object_unref(request);
    // A load that has not begun to show its page after the limit is given up, as a request with a
    // time limit would be.
    struct Timer {
        std::weak_ptr<WebHost> host;
        uint64_t serial;
    };
    committed_ = false;
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kLoadTimeoutSeconds,
        +[](gpointer data) -> gboolean {
            auto* timer = static_cast<Timer*>(data);
            if (auto self = timer->host.lock()) self->loadTimedOut(timer->serial);
            return G_SOURCE_REMOVE;
        },
        new Timer{weak_from_this(), ++loadSerial_}, +[](gpointer data) { delete static_cast<Timer*>(data); });
}

void WebHost::loadTimedOut(uint64_t serial) {
    if (serial != loadSerial_ || committed_ || !webkit_web_view_is_loading(webView_)) return;
    webkit_web_view_stop_loading(webView_);
}

void WebHost::emit(const std::string& name, const JSON::Value& payload) {
    postScript(weak_from_this(), PageScripts::event(platformName_, name, payload), true);
}

void WebHost::reply(int64_t id, const JSON::Value& answer) {
    postScript(weak_from_this(), PageScripts::reply(id, answer), false);
}

// The script is built on the calling thread; the last reference to the host may then only be
// dropped on the main thread. Whatever else the view shows by then (a page on its way in, a
// page that is not ours) hears nothing: answers and events may carry what only the UI may see.
void WebHost::postScript(std::weak_ptr<WebHost> weak, std::string script, bool onlyWhenReady, uint64_t page) {
    MainThread::post([weak = std::move(weak), script = std::move(script), onlyWhenReady, page] {
        auto self = weak.lock();
        if (!self || (onlyWhenReady && !self->ready_) || (page != 0 && page != self->page_)) return;
        auto host = self->host_.lock();
        if (!host || !self->showsUI(host)) return;
        self->run(script);
    });
}

void WebHost::run(const std::string& script) {
    webkit_web_view_evaluate_javascript(webView_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

void WebHost::detach() {
    teardownMedia();
    nativeVideo_.reset();
    nativeAudio_.reset();
    onBridge = nullptr;
    if (!detached_) {
        detached_ = true;
        webkit_user_content_manager_unregister_script_message_handler_in_world(WEBKIT_USER_CONTENT_MANAGER(manager_),
                                                                               "ruel", PageScripts::kRelayWorld);
    }
}

bool WebHost::showsUI(const std::shared_ptr<VellHost>& host) const {
    return isUIAddress(address(webkit_web_view_get_uri(webView_)), host->uiPort());
}

void WebHost::handleMessage(const std::string& text) {
    auto host = host_.lock();
    if (!host || detached_) return;
    auto message = BridgeMessage::parse(text);
    if (!message) return;
    // Only our own page, on the current UI port, is served; anything else gets no answer at all.
    if (!showsUI(host)) return;
    const int64_t id = message->id;
    // The window is the one this view belongs to: a page cannot speak in another window's name.
    if (message->args.isObject()) message->args.set("windowId", windowName_);
    if (message->name == "nativeVideo") {
        std::optional<JSON::Value> answer;
        if (nativeVideo_) answer = nativeVideo_->handle(message->args);
        reply(id, answer.value_or(JSON::Value::object({{"supported", false}})));
    } else if (message->name == "nativeAudio") {
        std::optional<JSON::Value> answer;
        if (nativeAudio_) answer = nativeAudio_->handle(message->args);
        reply(id, answer.value_or(JSON::Value::object({{"supported", false}})));
    } else if (message->name == "bridge") {
        // The answer goes to the page that asked, not to one that came after it.
        Reply answer = [weak = weak_from_this(), id, page = page_](JSON::Value value) {
            postScript(weak, PageScripts::reply(id, value), false, page);
        };
        if (onBridge && onBridge(message->args, answer)) return;
        host->router()->handle(message->args, std::move(answer));
    } else if (message->name == "filePaths") {
        JSON::Value paths = JSON::Value::array();
        for (const auto& ask : fileAsks(message->args)) paths.push(pathForFile(ask.name, ask.size));
        reply(id, paths);
    } else if (message->name == "drag") {
        if (onDrag) onDrag();
    } else if (message->name == "zoom") {
        if (onZoom) onZoom();
    } else {
        reply(id, JSON::Value());
    }
}

void WebHost::teardownMedia() {
    if (nativeVideo_) nativeVideo_->teardown();
    if (nativeAudio_) nativeAudio_->teardown();
}

// Each page starts unready: events wait for it to finish loading, and answers meant for the page
// before it are not its own.
void WebHost::pageStarted() {
    teardownMedia();
    ready_ = false;
    ++page_;
}

void WebHost::pageFinished() {
    auto host = host_.lock();
    if (!host || !showsUI(host)) return;
    lastUIURL_ = webkit_web_view_get_uri(webView_);
    ready_ = true;
    if (wasReady_) return;
    wasReady_ = true;
    if (onReady) onReady();
}

// A crashed page comes back as the page this view last showed, not as some other window's page.
void WebHost::pageCrashed() {
    teardownMedia();
    ready_ = false;
    if (host_.lock() && !detached_) returnToUI();
}

// The navigation rules let a frame inside the page show about:, blob: and data: documents, and
// cannot tell such a frame from the top one; the top frame's own loads are told here. One that
// left the UI (a blank or a script-made page would leave the window dead) goes back.
void WebHost::keepOnUI() {
    auto host = host_.lock();
    if (!host || detached_ || returning_ || showsUI(host)) return;
    const char* uri = webkit_web_view_get_uri(webView_);
    if (!uri || !*uri) return;
    returning_ = true;
    Log::write("[界面] " + windowName_ + " 窗口的页面离开了界面，回到界面");
    // Not from inside WebKit's own load notification.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            if (auto self = static_cast<std::weak_ptr<WebHost>*>(data)->lock()) {
                self->returning_ = false;
                auto host = self->host_.lock();
                if (host && !self->detached_ && !self->showsUI(host)) self->returnToUI();
            }
            return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<WebHost>(weak_from_this()),
        +[](gpointer data) { delete static_cast<std::weak_ptr<WebHost>*>(data); });
}

void WebHost::returnToUI() {
    auto host = host_.lock();
    if (!host) return;
    if (!lastUIURL_.empty()) return loadNow(lastUIURL_);
    if (isUIAddress(address(lastURL_.c_str()), host->uiPort())) return loadNow(lastURL_);
    loadNow(host->uiURL("index.html", "qxWindow=" + windowName_));
}

bool WebHost::decideNavigation(void* opaque, bool newWindow) {
    auto* decision = WEBKIT_POLICY_DECISION(opaque);
    // New windows are never made: `create` sends a user's link to the browser and answers none.
    if (newWindow) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    auto host = host_.lock();
    if (!uri || !*uri || !host) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    const auto target = address(uri);
    const std::string scheme = target ? target->scheme : "";
    if (isUIAddress(target, host->uiPort()) || scheme == "about" || scheme == "blob" || scheme == "data") {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Any other web address goes to the user's browser, and only when the user clicked it: a
    // script of any frame may not open browser windows by itself.
    if ((scheme == "http" || scheme == "https") && webkit_navigation_action_is_user_gesture(action))
        host->platform()->openURL(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void WebHost::openOutside(const std::string& url) {
    auto host = host_.lock();
    if (!host) return;
    const auto target = address(url.c_str());
    if (target && (target->scheme == "http" || target->scheme == "https")) host->platform()->openURL(url);
}

bool WebHost::permission(void* opaque) {
    auto* request = WEBKIT_PERMISSION_REQUEST(opaque);
    auto host = host_.lock();
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) && host && showsUI(host)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        if (webkit_user_media_permission_is_for_audio_device(media) &&
            !webkit_user_media_permission_is_for_video_device(media)) {
            webkit_permission_request_allow(request);
            return TRUE;
        }
    }
    webkit_permission_request_deny(request);
    return TRUE;
}

void WebHost::runFileChooser(void* opaque) {
    auto* request = WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(opaque));
    FileChoice choice;
    choice.multiple = webkit_file_chooser_request_get_select_multiple(request);
    auto done = [weak = weak_from_this(), request](std::vector<std::string> paths) {
        auto self = weak.lock();
        if (self && !paths.empty()) {
            self->rememberFiles(paths);
            std::vector<const char*> list;
            for (const auto& path : paths) list.push_back(path.c_str());
            list.push_back(nullptr);
            webkit_file_chooser_request_select_files(request, list.data());
        } else {
            webkit_file_chooser_request_cancel(request);
        }
        g_object_unref(request);
    };
    if (chooseFiles) return chooseFiles(choice, std::move(done));

    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(webView_));
    qxvell::FileChooser::show(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, {"", choice.multiple, choice.folders, true, ""}, std::move(done));
}

void WebHost::keepPress(const GdkEvent* event) {
    if (event->type != GDK_BUTTON_PRESS || event->button.button != GDK_BUTTON_PRIMARY) return;
    if (lastPress_) gdk_event_free(lastPress_);
    lastPress_ = gdk_event_copy(event);
}

bool WebHost::beginWindowDrag() {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(webView_));
    if (!lastPress_ || !GTK_IS_WINDOW(top)) return false;
    const GdkEventButton& press = lastPress_->button;
    gtk_window_begin_move_drag(GTK_WINDOW(top), int(press.button), int(press.x_root), int(press.y_root), press.time);
    return true;
}

void WebHost::dropped(const std::vector<std::string>& uris) {
    std::vector<std::string> paths;
    for (const auto& uri : uris) {
        if (lower(g_uri_peek_scheme(uri.c_str())) != "file") continue;
        gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
        if (path) paths.emplace_back(path);
        g_free(path);
    }
    if (!paths.empty()) rememberFiles(paths);
}

void WebHost::rememberFiles(const std::vector<std::string>& paths) { known_.remember(paths); }

std::string WebHost::pathForFile(const std::string& name, int64_t size) const { return known_.pathFor(name, size); }

}  // namespace qxvell
