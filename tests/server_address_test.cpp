// The server given as an IPv6 address or a host name, every address of a name tried in turn, the
// bound on the name's lookup, and the settings keys of the connection refused when bad.
#include "support/black_hole.h"
#include "support/free_port.h"
#include "support/scripted_server.h"
#include "support/send_fixture.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testing_support;

namespace {

// A bound for every test here, above the real server's own (30 s to start, 20 s for a mail) so
// that those report first: a hang fails that test by name instead of running into ctest's.
const testing_support::EveryTestWithin kBound{std::chrono::seconds(60)};

using ServerAddress = SendFixture;

// The server as an IPv6 address, bare and in brackets, and as a host name of the host's
// resolver; each line names what was connected to.
TEST_F(ServerAddress, ServerAsIpv6AddressOrHostName) {
    struct Case {
        const char* what;
        const char* listen;
        const char* server;
        const char* wantLine;
    } const cases[] = {
        {"IPv6, bare", "::1", "::1", "SMTP_Logon(): ::1\n"},
        {"IPv6 in brackets", "::1", "[::1]", "SMTP_Logon(): ::1\n"},
        {"a host name", "127.0.0.1", "localhost", "SMTP_Logon(): localhost -> 127.0.0.1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.listen) == "::1" && !HasIpv6Loopback())
            continue;
        RealServer server({.address = c.listen});
        ASSERT_TRUE(server.ready());
        const Sent sent = Send(Settings(c.server, Port(server.port())));
        EXPECT_EQ(sent.status, 19) << sent.trace;
        EXPECT_TRUE(Contains(sent.trace, c.wantLine));
        ExpectDelivered(server);
    }
}

// A name whose first address has no server: the next one is tried within the same bound, up to
// the 64th. A resolver that never answers ends the logon within TIMEOUT.
TEST_F(ServerAddress, EveryAddressOfANameIsTriedAndTheLookupIsBounded) {
    ScriptedServer server(HappyDialogue({.auth = true}));
    const std::string dead = PickLoopbackAddress();
    const char* const addresses[] = {dead.c_str(), server.address().c_str()};
    platform::SetHostAddressesOverride("mail.test", addresses, false);
    Sent sent = Send(Settings("mail.test", ""));
    EXPECT_EQ(sent.status, 19) << sent.trace;
    EXPECT_TRUE(Contains(sent.trace, "SMTP_Logon(): mail.test -> " + dead +
                                         "\nSMTP_Logon(): Error: Could not connect socket! "
                                         "(Error code = 0x0000274d)\nSMTP_Logon(): mail.test -> " +
                                         server.address() + "\n"));
    EXPECT_EQ(server.connectionCount(), 1u);

    // Every address of a name, up to 64, is tried: here the server is the last of 64.
    const std::vector<const char*> many = [&] {
        std::vector<const char*> list(platform::HOST_ADDRESS_MAX - 1, dead.c_str());
        list.push_back(server.address().c_str());
        return list;
    }();
    platform::SetHostAddressesOverride("mail.test", many, false);
    sent = Send(Settings("mail.test", ""));
    EXPECT_EQ(sent.status, 19) << sent.trace;
    EXPECT_EQ(server.connectionCount(), 2u);

    platform::SetHostAddressesOverride("mail.test", {}, true);
    sent = Send(Settings("mail.test", "", 1));
    EXPECT_EQ(sent.status, 2);
    EXPECT_TRUE(Contains(sent.trace, "SMTP_Logon(): Error: Could not determine ip from host! "
                                     "(Error code = 0x0000274c)\n"));
}

// A name whose first address drops every packet: the next address is raced against it and
// reached well within TIMEOUT, instead of the first using the whole bound up. When every address
// drops packets, each attempt fails as timed out at the bound.
TEST_F(ServerAddress, AnAddressThatDropsPacketsDoesNotUseTheBoundUp) {
    ScriptedServer server(HappyDialogue({.auth = true}));
    const BlackHole hole;
    ASSERT_FALSE(hole.address().empty());
    const char* const addresses[] = {hole.address().c_str(), server.address().c_str()};
    platform::SetHostAddressesOverride("mail.test", addresses, false);
    Sent sent = Send(Settings("mail.test", "", 3));
    EXPECT_EQ(sent.status, 19) << sent.trace;
    EXPECT_TRUE(Contains(sent.trace, "SMTP_Logon(): mail.test -> " + hole.address() +
                                         "\nSMTP_Logon(): mail.test -> " + server.address() + "\n"))
        << sent.trace;
    EXPECT_EQ(server.connectionCount(), 1u);

    const BlackHole second;
    const char* const holes[] = {hole.address().c_str(), second.address().c_str()};
    platform::SetHostAddressesOverride("mail.test", holes, false);
    sent = Send(Settings("mail.test", "", 1));
    EXPECT_EQ(sent.status, 2);
    const std::string timedOut =
        "SMTP_Logon(): Error: Could not connect socket! (Error code = 0x0000274c)\n";
    EXPECT_TRUE(Contains(sent.trace, timedOut + timedOut)) << sent.trace;
}

// A name whose first address is IPv6 connects to it with a socket of its family: an IPv6-only
// name, and one with both families whose IPv4 address has no server.
TEST_F(ServerAddress, ANameWithIpv6AddressesConnectsOverIpv6) {
    if (!HasIpv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback address";
    RealServer server({.address = "::1"});
    ASSERT_TRUE(server.ready());
    const std::string dead = PickLoopbackAddress();
    const std::vector<std::vector<const char*>> answers = {{"::1"}, {"::1", dead.c_str()}};
    for (const std::vector<const char*>& addresses : answers) {
        SCOPED_TRACE(addresses.size());
        platform::SetHostAddressesOverride("mail6.test", addresses, false);
        const Sent sent = Send(Settings("mail6.test", Port(server.port())));
        EXPECT_EQ(sent.status, 19) << sent.trace;
        EXPECT_TRUE(Contains(sent.trace, "SMTP_Logon(): mail6.test -> ::1\n"));
        EXPECT_FALSE(Contains(sent.trace, "Could not connect"));
    }
    EXPECT_EQ(server.messages(2).size(), 2u);
}

// A password in clear text to a server off this host: one Error line per mail says so, and the
// mail goes. To a loopback address no line. (0.0.0.0 reaches this host's server without being a
// loopback address.)
TEST_F(ServerAddress, LoginInClearTextOffThisHostIsTold) {
    RealServer server({.address = "127.0.0.1"});
    ASSERT_TRUE(server.ready());
    const std::string line = "SMTP_Logon(): Error: TLS is none: the login goes to the server in "
                             "clear text! Set TLS=starttls (port 587) or TLS=implicit (port 465) "
                             "to protect the password.\n";
    for (const bool offHost : {true, false}) {
        SCOPED_TRACE(offHost);
        const Sent sent = Send(Settings(offHost ? "0.0.0.0" : "127.0.0.1", Port(server.port())));
        EXPECT_EQ(sent.status, 19) << sent.trace;
        EXPECT_EQ(Contains(sent.trace, line), offHost) << sent.trace;
    }
    EXPECT_EQ(server.messages(2).size(), 2u);
}

// A bad value of a connection key: status 1 and the line that names it, before any traffic.
TEST_F(ServerAddress, BadKeyValuesFailTheSettings) {
    ScriptedServer server(HappyDialogue());
    for (const char* line : {"PORT=0", "PORT=smtp", "TLS=ssl", "TLS_VERIFY=no", "TLS_CA_FILE="}) {
        SCOPED_TRACE(line);
        const std::string key(line, std::string(line).find('='));
        const Sent sent = Send(Settings(server.address(), std::string(line) + "\n"));
        EXPECT_EQ(sent.status, 1);
        EXPECT_TRUE(Contains(sent.trace, "ReadIniSettings(): Error: " + key + " = '"));
    }
    EXPECT_EQ(server.connectionCount(), 0u);
}

} // namespace
