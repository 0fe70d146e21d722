// The tests' private desktop: a window manager in charge of its X server, a session bus of its own and a
// mocked login manager on a private system bus.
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
        system_bus = system_bus || entry == "DBUS_SYSTEM_BUS_ADDRESS=" + session->systemBus();
    }
    EXPECT_TRUE(display && session_bus && system_bus);
    ASSERT_TRUE(session->logind());
    EXPECT_TRUE(test::systemBusIsPrivate());

    // Without the login manager the system bus is one nobody answers on.
    test::DesktopSession::Options bare;
    bare.logind = false;
    bare.windowManager = false;
    auto plain = test::DesktopSession::start(bare);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->logind());
    for (const auto& entry : plain->environment()) {
        if (entry.rfind("DBUS_SYSTEM_BUS_ADDRESS=", 0) == 0) {
            EXPECT_NE(entry.find("unix:path=/"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace qxvell
