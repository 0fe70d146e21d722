// The tests' private desktop: a window manager in charge of its X server and a session bus of its own.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "support/DesktopSession.h"

namespace qxvell {
namespace {

TEST(DesktopSession, BringsUpAManagedDisplayAndItsOwnSessionBus) {
    auto session = test::DesktopSession::start();
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->display().empty());
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        session->sessionBus().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_TRUE(bus) << (error ? error->message : "");
    EXPECT_TRUE(g_dbus_connection_get_unique_name(bus));
    g_object_unref(bus);
    // Nothing else on the machine is reached through the environment given to children.
    bool display = false, session_bus = false, system_bus = false;
    for (const auto& entry : session->environment()) {
        display = display || entry == "DISPLAY=" + session->display();
        session_bus = session_bus || entry == "DBUS_SESSION_BUS_ADDRESS=" + session->sessionBus();
        system_bus = system_bus || entry.rfind("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/", 0) == 0;
    }
    EXPECT_TRUE(display && session_bus && system_bus);
}

}  // namespace
}  // namespace qxvell
