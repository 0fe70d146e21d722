#include "QXVell/input/AtspiCaret.h"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "QXVell/system/DBusConnect.h"
#include "QXVellCore/foundation/Clock.h"

namespace qxvell {

namespace {

constexpr int kAddressMs = 1000;
constexpr int64_t kRetryMs = 5000;  // after the bus could not be reached
constexpr size_t kMaxChildren = 256;
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";

constexpr std::array<uint32_t, 5> kEditableRoles = {ATSPI_ROLE_TEXT, ATSPI_ROLE_ENTRY, ATSPI_ROLE_PASSWORD_TEXT,
                                                    ATSPI_ROLE_COMBO_BOX, ATSPI_ROLE_DOCUMENT_TEXT};

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;

struct Ref {
    std::string bus, path;
    bool operator==(const Ref&) const = default;
};

Connection connectWithin(const std::string& address, int ms) { return Connection(DBusConnect::within(address, ms)); }

std::string sessionBusAddress() {
    // Only a bus the session names: nothing is launched for us.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const std::string socket = std::string(runtime) + "/bus";
        std::error_code ec;
        if (std::filesystem::is_socket(socket, ec)) return "unix:path=" + socket;
    }
    return "";
}

Variant call(GDBusConnection* conn, const Ref& ref, const char* iface, const char* method, GVariant* params,
             const char* replyType, int timeoutMs = AtspiCaret::kCallMs) {
    return Variant(g_dbus_connection_call_sync(conn, ref.bus.c_str(), ref.path.c_str(), iface, method, params,
                                               G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, timeoutMs,
                                               nullptr, nullptr));
}

std::vector<Ref> refsOf(GVariant* list) {
    std::vector<Ref> refs;
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const char* bus = nullptr;
    const char* path = nullptr;
    while (refs.size() < kMaxChildren && g_variant_iter_next(&iter, "(&s&o)", &bus, &path)) {
        // The protocol's "nobody" reference.
        if (*bus && std::string_view(path) != "/org/a11y/atspi/null") refs.push_back({bus, path});
    }
    return refs;
}

}  // namespace

struct AtspiCaret::Impl {
    Connection conn;
    int64_t retryAt = 0;
    std::optional<Ref> lastWindow;
    int64_t requests = 0;

    Variant ask(const Ref& ref, const char* iface, const char* method, GVariant* params, const char* replyType) {
        ++requests;
        return call(conn.get(), ref, iface, method, params, replyType);
    }

    bool connect() {
        if (conn && !g_dbus_connection_is_closed(conn.get())) return true;
        conn.reset();
        lastWindow.reset();
        if (Clock::ms() < retryAt) return false;
        const std::string address = busAddress();
        if (!address.empty()) conn = connectWithin(address, kAddressMs);
        if (!conn) retryAt = Clock::ms() + kRetryMs;
        return static_cast<bool>(conn);
    }

    std::vector<Ref> children(const Ref& ref) {
        auto reply = ask(ref, kAccessible, "GetChildren", nullptr, "(a(so))");
        if (!reply) return {};
        Variant list(g_variant_get_child_value(reply.get(), 0));
        return refsOf(list.get());
    }

    std::optional<std::array<uint32_t, 2>> states(const Ref& ref) {
        auto reply = ask(ref, kAccessible, "GetState", nullptr, "(au)");
        if (!reply) return std::nullopt;
        Variant words(g_variant_get_child_value(reply.get(), 0));
        std::array<uint32_t, 2> bits{0, 0};
        gsize count = 0;
        const auto* data = static_cast<const uint32_t*>(g_variant_get_fixed_array(words.get(), &count, sizeof(uint32_t)));
        for (gsize i = 0; i < count && i < bits.size(); ++i) bits[i] = data[i];
        return bits;
    }

    bool has(const Ref& ref, AtspiStateType state) {
        const auto bits = states(ref);
        return bits && ((*bits)[state / 32] >> (state % 32) & 1u);
    }

    std::optional<Ref> activeWindow() {
        if (lastWindow && has(*lastWindow, ATSPI_STATE_ACTIVE)) return lastWindow;
        lastWindow.reset();
        for (const auto& app : children({"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"})) {
            for (const auto& window : children(app)) {
                if (has(window, ATSPI_STATE_ACTIVE)) {
                    lastWindow = window;
                    return window;
                }
            }
        }
        return std::nullopt;
    }

    // The window's element with the keyboard focus, in one request.
    std::optional<Ref> focusedIn(const Ref& window) {
        const int32_t focused = 1 << (ATSPI_STATE_FOCUSED % 32);
        const int32_t stateWords[2] = {ATSPI_STATE_FOCUSED < 32 ? focused : 0, ATSPI_STATE_FOCUSED < 32 ? 0 : focused};
        const int32_t roleWords[4] = {0, 0, 0, 0};
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        GVariantBuilder interfaces;
        g_variant_builder_init(&interfaces, G_VARIANT_TYPE("as"));
        GVariant* rule = g_variant_new(
            "(@aii@a{ss}i@aii@asib)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, stateWords, 2, sizeof(int32_t)),
            ATSPI_Collection_MATCH_ALL, g_variant_builder_end(&attributes), ATSPI_Collection_MATCH_NONE,
            g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, roleWords, 4, sizeof(int32_t)), ATSPI_Collection_MATCH_NONE,
            g_variant_builder_end(&interfaces), ATSPI_Collection_MATCH_NONE, FALSE);
        auto reply = ask(window, "org.a11y.atspi.Collection", "GetMatches",
                          g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE),
                          "(a(so))");
        if (!reply) return std::nullopt;
        Variant list(g_variant_get_child_value(reply.get(), 0));
        auto refs = refsOf(list.get());
        if (refs.empty()) return std::nullopt;
        return refs.front();
    }

    std::optional<uint32_t> role(const Ref& ref) {
        auto reply = ask(ref, kAccessible, "GetRole", nullptr, "(u)");
        if (!reply) return std::nullopt;
        uint32_t value = 0;
        g_variant_get(reply.get(), "(u)", &value);
        return value;
    }

    std::optional<int32_t> caretOffset(const Ref& ref) {
        auto reply = ask(ref, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.a11y.atspi.Text", "CaretOffset"), "(v)");
        if (!reply) return std::nullopt;
        Variant boxed(g_variant_get_child_value(reply.get(), 0));
        Variant value(g_variant_get_variant(boxed.get()));
        if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32)) return std::nullopt;
        return g_variant_get_int32(value.get());
    }

    std::optional<MaskRect> extents(const Ref& ref, int32_t offset) {
        auto reply = ask(ref, "org.a11y.atspi.Text", "GetCharacterExtents",
                          g_variant_new("(iu)", offset, static_cast<uint32_t>(ATSPI_COORD_TYPE_SCREEN)), "(iiii)");
        if (!reply) return std::nullopt;
        int32_t x = 0, y = 0, w = 0, h = 0;
        g_variant_get(reply.get(), "(iiii)", &x, &y, &w, &h);
        return MaskRect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(w), static_cast<double>(h)};
    }

    // The caret stands at the left of the character at its offset; after the last character there
    // is none, and the caret stands at the right of the one before.
    std::optional<MaskRect> caret(const Ref& ref) {
        const auto offset = caretOffset(ref);
        if (!offset || *offset < 0) return std::nullopt;
        if (auto at = extents(ref, *offset); at && at->h > 0) return MaskRect{at->x, at->y, 0, at->h};
        if (*offset == 0) return std::nullopt;
        if (auto before = extents(ref, *offset - 1); before && before->h > 0)
            return MaskRect{before->x + before->w, before->y, 0, before->h};
        return std::nullopt;
    }

    CaretWatcher::Sample sample() {
        const auto window = activeWindow();
        if (!window) return {};
        const auto focused = focusedIn(*window);
        if (!focused) return {};
        const auto roleValue = role(*focused);
        const bool editableRole =
            roleValue && std::find(kEditableRoles.begin(), kEditableRoles.end(), *roleValue) != kEditableRoles.end();
        if (!editableRole && !has(*focused, ATSPI_STATE_EDITABLE)) return {};
        return {true, caret(*focused)};
    }
};

AtspiCaret::AtspiCaret() : impl_(std::make_unique<Impl>()) {}

AtspiCaret::~AtspiCaret() = default;

std::optional<CaretWatcher::Sample> AtspiCaret::sample(bool secure) {
    if (!impl_->connect()) return std::nullopt;
    if (secure) return CaretWatcher::Sample{true, std::nullopt};
    return impl_->sample();
}

int64_t AtspiCaret::requests() const { return impl_->requests; }

std::string AtspiCaret::busAddress() {
    if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS"); address && *address) return address;
    const std::string session = sessionBusAddress();
    if (session.empty()) return "";
    Connection bus = connectWithin(session, kAddressMs);
    if (!bus) return "";
    auto reply = call(bus.get(), {"org.a11y.Bus", "/org/a11y/bus"}, "org.a11y.Bus", "GetAddress", nullptr, "(s)",
                      kAddressMs);
    g_dbus_connection_close(bus.get(), nullptr, nullptr, nullptr);
    if (!reply) return "";
    const char* address = nullptr;
    g_variant_get(reply.get(), "(&s)", &address);
    return address ? address : "";
}

}  // namespace qxvell
