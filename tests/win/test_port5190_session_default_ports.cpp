// The fixed ports: a BOS address without a port goes to 5191, and the
// Sign-On window's defaults (ServiceHost, 5190) reach an authorization server
// on this machine. Holds 127.0.0.1:5190 and 5191 alone (test_port5190_*).
#include <gtest/gtest.h>
#include <string>

#include "settings.h"
#include "support_oscar_server.h"

namespace {

// The server listens on the fixed ports, so each test starts it itself.
class DefaultPorts : public SessionTest {
protected:
    void SetUp() override { WaitIdleAndClear(); }
};

TEST_F(DefaultPorts, BosAddressWithoutPortGoesTo5191)
{
    if (!PortIsFree(DEFAULT_BOS_PORT))
        GTEST_SKIP() << "127.0.0.1:5191 is taken";
    ASSERT_TRUE(server.Start(DEFAULT_BOS_PORT));
    server.script.bos_address = "127.0.0.1";
    ASSERT_EQ(0, StartAgainst(server));
    ASSERT_TRUE(EventSink::Get().WaitFor(EVT_SIGNED_ON, 10000));
    EXPECT_EQ(1, server.BosConnections());
    EXPECT_EQ(0u, EventSink::Get().Count(EVT_ERROR));
}

TEST_F(DefaultPorts, ServiceHostOn5190)
{
    if (std::string(ServiceHost) != "localhost" && std::string(ServiceHost) != "127.0.0.1")
        GTEST_SKIP() << "ServiceHost is not this machine";
    if (!PortIsFree(AUTH_PORT) || !PortIsFree(DEFAULT_BOS_PORT))
        GTEST_SKIP() << "127.0.0.1:5190 or 5191 is taken";
    ASSERT_TRUE(server.Start(DEFAULT_BOS_PORT, AUTH_PORT));
    server.script.bos_address = "127.0.0.1";
    ASSERT_EQ(0, SessionStart(&Session, ServiceHost, AUTH_PORT, "Default", "pw"));
    ASSERT_TRUE(EventSink::Get().WaitFor(EVT_SIGNED_ON, 10000));
    EXPECT_EQ(1, server.AuthConnections());
    EXPECT_EQ(1, server.BosConnections());
}

TEST_F(DefaultPorts, AddressWithoutPortAndNothingOn5191)
{
    if (!PortIsFree(DEFAULT_BOS_PORT))
        GTEST_SKIP() << "127.0.0.1:5191 is taken";
    ASSERT_TRUE(server.Start());
    server.script.bos_address = "127.0.0.1";
    ASSERT_EQ(0, StartAgainst(server));
    ASSERT_TRUE(EventSink::Get().WaitFor(EVT_ERROR, 10000));
    EXPECT_STREQ("Unable to connect to BOS server.", EventSink::Get().First(EVT_ERROR)->event.text);
    EXPECT_EQ(0, server.BosConnections());
}

}  // namespace
