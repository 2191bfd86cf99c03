// Reaching real submission servers: STARTTLS and implicit TLS against aiosmtpd with certificates
// the test makes, the certificate checks and what a failed one leaves, and what crosses the wire
// after STARTTLS.
#include "support/recording_proxy.h"
#include "support/scripted_server.h"
#include "support/send_fixture.h"
#include "support/send_probe.h"
#include "support/test_certificates.h"
#include "support/watchdog.h"

#include "platform/tls_module.h"
#include "smtp/session.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace testing_support;

namespace {

// A bound for every test here, above the real server's own (30 s to start, 20 s for a mail) so
// that those report first: a hang fails that test by name instead of running into ctest's.
const testing_support::EveryTestWithin kBound{std::chrono::seconds(60)};

using Tls = SendFixture;

// A mail with a binary attachment over STARTTLS (587's way) and over implicit TLS (465's way),
// checked against the test CA, read back whole; AUTH is only allowed after TLS there.
TEST_F(Tls, StartTlsAndImplicitTlsDeliverTheMail) {
    for (const std::string mode : {"starttls", "implicit"}) {
        SCOPED_TRACE(mode);
        const std::string address = PickLoopbackAddress();
        TestCertificates certs({address});
        ASSERT_TRUE(certs.ok());
        RealServer server(
            {.tls = mode, .cert = certs.server.cert, .key = certs.server.key, .address = address});
        ASSERT_TRUE(server.ready());
        const Sent sent = Send(Settings(address, Port(server.port()) + "TLS=" + mode +
                                                     "\nTLS_CA_FILE=" + certs.caFile() + "\n"));
        EXPECT_EQ(sent.status, 19) << sent.trace;
        EXPECT_TRUE(Contains(sent.trace, "SMTP_Logon(): TLS TLSv1."));
        EXPECT_FALSE(Contains(sent.trace, "Error:")) << sent.trace;
        ExpectDelivered(server);
    }
}

// Through a proxy that records the client's bytes: EHLO and STARTTLS in clear, then only TLS
// records. The server is reached by a name (SNI and the certificate's DNS name), which the test
// points at the proxy.
TEST_F(Tls, NothingAfterStartTlsIsClearText) {
    const std::string address = PickLoopbackAddress();
    TestCertificates certs({address});
    ASSERT_TRUE(certs.ok());
    RealServer server({.tls = "starttls",
                       .cert = certs.server.cert,
                       .key = certs.server.key,
                       .address = address});
    ASSERT_TRUE(server.ready());
    RecordingProxy proxy(address, server.port());
    ASSERT_FALSE(proxy.address().empty());
    const char* const proxyAddress[] = {proxy.address().c_str()};
    platform::SetHostAddressesOverride("mail.test", proxyAddress, false);

    const Sent sent = Send(Settings("mail.test", "TLS=starttls\nTLS_CA_FILE=" + certs.caFile()));
    EXPECT_EQ(sent.status, 19) << sent.trace;
    ExpectDelivered(server);

    const std::string wire = proxy.fromClient();
    const std::string clear = "EHLO device7\r\nSTARTTLS\r\n";
    ASSERT_EQ(wire.rfind(clear, 0), 0u) << wire.substr(0, 64);
    const std::string after = wire.substr(clear.size());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0], '\x16'); // a TLS handshake record (RFC 8446, 5.1)
    for (const char* plain : {"EHLO", "AUTH", "MAIL FROM", "RCPT", "DATA", "dXNlcg", "c2VjcmV0",
                              kSubject, "Pump 7 stopped", "QUIT"})
        EXPECT_FALSE(Contains(after, plain)) << plain;
}

// The client's host sends of one mail: a letter per send (M marked "more follows", - not) and
// the bytes of each.
struct HostSends {
    std::string flags;
    std::vector<int> sizes;
};

// Over TLS too, every send of mail data but the last goes out marked "more follows", so that the
// host joins the records instead of sending a short segment and holding the next back (tens of
// milliseconds per send); the last piece, and every command, go without the mark. The records
// are gathered: every marked send carries more than 64 KiB, and the mail data takes about as
// many host sends as in clear text, not one per 16 KiB record.
TEST_F(Tls, MailDataIsJoinedOverTlsAsInClearText) {
    TestCertificates certs({});
    ASSERT_TRUE(certs.ok());
    root.write(kAttachment, std::string(1024 * 1024, 'b')); // text for several stages
    auto sendOnce = [&](bool tls) {
        ScriptedServer server(HappyDialogue({.startTls = tls, .auth = true}),
                              tls ? ServerOptions{.tls = ServerTls{.cert = certs.server.cert,
                                                                   .key = certs.server.key}}
                                  : ServerOptions{});
        const char* const address[] = {server.address().c_str()};
        platform::SetHostAddressesOverride("mail.test", address, false);
        platform::StartSendRecord();
        const Sent sent = Send(Settings(
            "mail.test", tls ? "TLS=starttls\nTLS_CA_FILE=" + certs.caFile() : std::string()));
        platform::StopSendRecord();
        EXPECT_EQ(sent.status, 19) << sent.trace;
        EXPECT_EQ(server.connection(0).mails.size(), 1u);
        HostSends got;
        for (int i = 0; i < platform::SendRecordCounts().count; ++i) {
            const platform::SendRecordEntry entry = platform::SendRecordAt(i);
            got.flags += entry.flags == platform::MSG_MORE_DATA ? 'M' : '-';
            got.sizes.push_back(entry.sent);
        }
        return got;
    };
    const HostSends clear = sendOnce(false);
    const HostSends tls = sendOnce(true);

    const size_t first = tls.flags.find('M');
    const size_t last = tls.flags.rfind('M');
    ASSERT_NE(first, std::string::npos) << tls.flags;
    EXPECT_GE(last - first, 1u) << tls.flags;                     // several sends of mail data
    EXPECT_EQ(tls.flags.find('-', first), last + 1) << tls.flags; // one run, then the last piece
    for (size_t i = first; i <= last; ++i)
        EXPECT_GT(tls.sizes[i], 64 * 1024) << "send " << i << " of " << tls.flags;
    // The mail data's sends: the marked ones and the last piece.
    const auto dataSends = [](const HostSends& h) {
        return h.flags.rfind('M') - h.flags.find('M') + 2;
    };
    EXPECT_LE(2 * dataSends(tls), 3 * dataSends(clear)) << tls.flags << " against " << clear.flags;
}

// Bytes that come behind the reply to STARTTLS, in clear text, are never read as if they had come
// inside TLS (RFC 3207, 5): a forged "250" there would otherwise answer the EHLO after the
// handshake, and every reply after it would answer the command before. The mail goes through,
// its AUTH answered by the replies inside TLS, and the offers are those of the EHLO inside TLS.
TEST_F(Tls, BytesBeforeTheHandshakeAreNeverReadAfterIt) {
    TestCertificates certs({});
    ASSERT_TRUE(certs.ok());
    ScriptedServer server(
        HappyDialogue({.startTls = true,
                       .startTlsReply = StartTlsReply("220 go ahead\r\n250 forged\r\n"),
                       .ehloAfterTls = Reply("250-scripted.test\r\n250 AUTH LOGIN\r\n"),
                       .auth = true}),
        ServerOptions{.tls = ServerTls{.cert = certs.server.cert, .key = certs.server.key}});
    const char* const address[] = {server.address().c_str()};
    platform::SetHostAddressesOverride("mail.test", address, false);
    const Sent sent = Send(Settings("mail.test", "TLS=starttls\nTLS_CA_FILE=" + certs.caFile()));
    ASSERT_EQ(sent.status, 19) << sent.trace;
    EXPECT_EQ(server.connection(0).mails.size(), 1u);
    EXPECT_EQ(SmtpSession.Connection.Offers.auth, AUTH_OFFER_LOGIN);
    EXPECT_FALSE(Contains(sent.trace, "forged")) << sent.trace;
}

// One context per source of trusted certificates: mails in a row with the same CA file make it
// once, and each resumes the session of the mail before; another file, the same file changed,
// TLS_VERIFY off and the system's store each make a new one, and trust only what they hold: a
// context made for one CA never passes a server that the next source does not trust.
TEST_F(Tls, OneContextPerTrustSourceAndTheSessionResumed) {
    TestCertificates certs({});
    TestCertificates others({});
    ASSERT_TRUE(certs.ok() && others.ok());
    ScriptedServer server(
        HappyDialogue({.startTls = true, .auth = true}),
        ServerOptions{.tls = ServerTls{.cert = certs.server.cert, .key = certs.server.key}});
    const char* const address[] = {server.address().c_str()};
    platform::SetHostAddressesOverride("mail.test", address, false);
    const std::string copy = root.host("\\trusted.pem");
    // The copy holds the CA of `from`, with a time of its own: a change within the clock's step
    // still shows. Both CAs are made the same size (blank lines before the PEM block, which a
    // reader passes over), so that only the time tells the changed copy from the one before.
    const auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const size_t caSize = std::max(read(certs.caFile()).size(), read(others.caFile()).size());
    int copies = 0;
    const auto copyOf = [&](const std::string& from) {
        std::string pem = read(from);
        pem.insert(0, caSize - pem.size(), '\n');
        std::ofstream(copy, std::ios::binary | std::ios::trunc) << pem;
        ASSERT_EQ(std::filesystem::file_size(copy), caSize);
        std::filesystem::last_write_time(copy, std::filesystem::file_time_type::clock::now() +
                                                   std::chrono::seconds(++copies));
    };
    const std::string own = "TLS_CA_FILE=" + certs.caFile() + "\n";
    const std::string ofCopy = "TLS_CA_FILE=" + copy + "\n";
    struct Step {
        const char* what;
        std::string copyFrom; // the CA file that the copy takes before the mail, if any
        std::string lines;
        int32_t want;
        int wantContexts; // made by this mail
        int wantResumed;
    } const steps[] = {
        {"the test CA", "", own, 19, 1, 0},
        {"the same file again: the session resumed", "", own, 19, 0, 1},
        {"and again", "", own, 19, 0, 1},
        {"a copy of the test CA", certs.caFile(), ofCopy, 19, 1, 0},
        {"the copy changed to another CA", others.caFile(), ofCopy, 2, 1, 0},
        {"the server unchecked", "", ofCopy + "TLS_VERIFY=false\n", 19, 1, 0},
        {"the system's store", "", "", 2, 1, 0},
        {"the test CA once more", "", own, 19, 1, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (!step.copyFrom.empty())
            copyOf(step.copyFrom);
        const platform::TlsCounts before = platform::TlsCountsSoFar();
        const Sent sent = Send(Settings("mail.test", "TLS=starttls\n" + step.lines));
        const platform::TlsCounts after = platform::TlsCountsSoFar();
        EXPECT_EQ(sent.status, step.want) << sent.trace;
        EXPECT_EQ(after.contexts - before.contexts, step.wantContexts);
        EXPECT_EQ(after.resumed - before.resumed, step.wantResumed);
    }
}

// A session is offered for resumption only to the server name it was made with: a second name
// of the same address, which the server's certificate does not name, fails its check (status 2)
// whether or not the session would have been resumed, and a later mail to the first name still
// goes.
TEST_F(Tls, SessionOfOneNameIsNoPassForAnother) {
    TestCertificates certs({});
    ASSERT_TRUE(certs.ok());
    ScriptedServer server(
        HappyDialogue({.startTls = true, .auth = true}),
        ServerOptions{.tls = ServerTls{.cert = certs.server.cert, .key = certs.server.key}});
    const char* const address[] = {server.address().c_str()};
    platform::SetHostAddressesOverride("mail.test", address, false);
    const std::string lines = "TLS=starttls\nTLS_CA_FILE=" + certs.caFile() + "\n";
    Sent sent = Send(Settings("mail.test", lines));
    ASSERT_EQ(sent.status, 19) << sent.trace;

    // The same address under a name that the certificate does not hold.
    platform::SetHostAddressesOverride("elsewhere.test", address, false);
    const platform::TlsCounts before = platform::TlsCountsSoFar();
    sent = Send(Settings("elsewhere.test", lines));
    EXPECT_EQ(sent.status, 2) << sent.trace;
    EXPECT_EQ(platform::TlsCountsSoFar().resumed, before.resumed) << sent.trace;
    EXPECT_TRUE(Contains(sent.trace, "hostname mismatch"));
    EXPECT_TRUE(server.connection(1).mails.empty());
}

// The TLS code and OpenSSL are a module of their own, loaded at the first TLS mail: a process
// that sends in clear text maps neither, one that sends over TLS maps both (each in a process of
// its own, send_probe, since this test program links OpenSSL for its server).
TEST_F(Tls, OnlyATlsMailLoadsOpenSsl) {
    TestCertificates certs({});
    ASSERT_TRUE(certs.ok());
    struct Case {
        const char* what;
        bool tls;
        const char* want;
    } const cases[] = {
        {"clear text", false, "status=19\nsqlite=0\ndriver=0\nopenssl=0\ntls=0\n"},
        {"STARTTLS", true, "status=19\nsqlite=0\ndriver=0\nopenssl=1\ntls=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(HappyDialogue({.startTls = c.tls, .auth = true}),
                              c.tls ? ServerOptions{.tls = ServerTls{.cert = certs.server.cert,
                                                                     .key = certs.server.key}}
                                    : ServerOptions{});
        // Unchecked: the child cannot be pointed at the server by name, and the certificate
        // names no loopback address; what is mapped is the same.
        root.write(kSettings,
                   Settings(server.address(), c.tls ? "TLS=starttls\nTLS_VERIFY=false\n" : ""));
        EXPECT_EQ(RunSendProbe(kSettings), c.want);
    }
}

// A TLS module that cannot be loaded, or that loads without the module's entry, fails that mail
// at the logon with status 2 and a line that names the file and what is wrong with it (the
// folders searched for a missing one); the module is loaded again for the next mail.
TEST_F(Tls, TlsModuleThatCannotServeFailsTheMailWithALineNamingIt) {
    TestCertificates certs({});
    ASSERT_TRUE(certs.ok());
    ScriptedServer server(
        HappyDialogue({.startTls = true, .auth = true}),
        ServerOptions{.tls = ServerTls{.cert = certs.server.cert, .key = certs.server.key}});
    const char* const address[] = {server.address().c_str()};
    platform::SetHostAddressesOverride("mail.test", address, false);
    const std::string settings =
        Settings("mail.test", "TLS=starttls\nTLS_CA_FILE=" + certs.caFile() + "\n");
    const struct {
        const char* file;
        std::string wantLine;
    } cases[] = {
        {"libsmtpmail_no_such_tls.so", "libsmtpmail_no_such_tls.so not found in "},
        // A library that every host has, which is no TLS module.
        {"libm.so.6",
         "libm.so.6 has no entry " + std::string(platform::TLS_MODULE_ENTRY) + " (Error code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        platform::SetTlsModuleFile(c.file);
        const Sent failed = Send(settings);
        platform::SetTlsModuleFile(nullptr);
        EXPECT_EQ(failed.status, 2);
        EXPECT_TRUE(Contains(failed.trace, "SMTP_Logon(): Error: TLS handshake failed: cannot "
                                           "load the TLS module: " +
                                               c.wantLine))
            << failed.trace;
        EXPECT_EQ(Send(settings).status, 19);
    }
}

// A certificate that fails the check ends the logon with status 2 and one line with OpenSSL's
// reason; the server gets no mail, and a stored mail is kept for a later try. TLS_VERIFY=false
// sends all the same and says so.
TEST_F(Tls, CertificateChecks) {
    const std::string address = PickLoopbackAddress();
    TestCertificates certs({address});
    ASSERT_TRUE(certs.ok());
    const std::string pipe = root.host("\\ca.pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string folder = root.host("\\data");
    struct Case {
        const char* what;
        CertificateFiles served;
        std::string lines;
        int32_t want;
        std::string wantLine;
        bool byName = false; // the server as "mail.test" rather than its address
    } const cases[] = {
        {.what = "a CA that is not trusted",
         .served = certs.untrusted,
         .lines = "TLS_CA_FILE=" + certs.caFile() + "\n",
         .want = 2,
         .wantLine = "SMTP_Logon(): Error: TLS handshake failed: certificate verify failed: unable "
                     "to get local issuer certificate (Error code = 0x80090325)!\n"},
        {.what = "the system's store does not know the test CA",
         .served = certs.server,
         .lines = "",
         .want = 2,
         .wantLine = "TLS handshake failed: certificate verify failed: unable to get local issuer"},
        {.what = "a certificate for another name",
         .served = certs.wrongName,
         .lines = "TLS_CA_FILE=" + certs.caFile() + "\n",
         .want = 2,
         .wantLine = "SMTP_Logon(): Error: TLS handshake failed: certificate verify failed: IP "
                     "address mismatch (Error code = 0x80090322)!\n"},
        {.what = "a certificate for another host name",
         .served = certs.wrongName,
         .lines = "TLS_CA_FILE=" + certs.caFile() + "\n",
         .want = 2,
         .wantLine = "SMTP_Logon(): Error: TLS handshake failed: certificate verify failed: "
                     "hostname mismatch (Error code = 0x80090322)!\n",
         .byName = true},
        // RFC 9525, 6.3: a name is checked against the subjectAltName only.
        {.what = "a certificate that names the host only as its Common Name",
         .served = certs.commonNameOnly,
         .lines = "TLS_CA_FILE=" + certs.caFile() + "\n",
         .want = 2,
         .wantLine = "SMTP_Logon(): Error: TLS handshake failed: certificate verify failed: "
                     "hostname mismatch (Error code = 0x80090322)!\n",
         .byName = true},
        {.what = "a CA file that is not there",
         .served = certs.server,
         .lines = "TLS_CA_FILE=/nonexistent/ca.pem\n",
         .want = 2,
         .wantLine = "SMTP_Logon(): Error: TLS handshake failed: cannot load the trusted "
                     "certificates: '/nonexistent/ca.pem' cannot be read"},
        // A pipe without a writer held the handshake, and the mail call's lock, for good.
        {.what = "a CA file that is a named pipe",
         .served = certs.server,
         .lines = "TLS_CA_FILE=" + pipe + "\n",
         .want = 2,
         .wantLine = "SMTP_Logon(): Error: TLS handshake failed: cannot load the trusted "
                     "certificates: '" +
                     pipe + "' is no regular file or may not be read"},
        {.what = "a CA file that is a folder",
         .served = certs.server,
         .lines = "TLS_CA_FILE=" + folder + "\n",
         .want = 2,
         .wantLine = "certificates: '" + folder + "' is no regular file or may not be read"},
        {.what = "no check",
         .served = certs.untrusted,
         .lines = "TLS_VERIFY=false\n",
         .want = 19,
         .wantLine = "SMTP_Logon(): Error: TLS_VERIFY is false: the server's certificate was not "
                     "checked!\n"},
    };
    const char* const named[] = {address.c_str()};
    platform::SetHostAddressesOverride("mail.test", named, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RealServer server(
            {.tls = "implicit", .cert = c.served.cert, .key = c.served.key, .address = address});
        ASSERT_TRUE(server.ready());
        const std::string settings = Settings(c.byName ? "mail.test" : address,
                                              Port(server.port()) + "TLS=implicit\n" + c.lines);
        bool kept = false;
        const Sent sent = SendStored(settings, &kept);
        EXPECT_EQ(sent.status, c.want) << sent.trace;
        EXPECT_TRUE(Contains(sent.trace, c.wantLine));
        EXPECT_EQ(kept, c.want == 2); // a TLS failure is not permanent
        EXPECT_EQ(
            server.messages(c.want == 19 ? 1 : 0, milliseconds(c.want == 19 ? 20000 : 0)).size(),
            c.want == 19 ? 1u : 0u);
    }
}

// A server that does not take STARTTLS: status 2 and the connection closed, and the server never
// sees AUTH, MAIL or anything else after it (nor HELO in clear in place of a refused EHLO).
TEST_F(Tls, RefusedStartTlsSendsNothingMore) {
    struct Case {
        const char* what;
        Script script;
        const char* wantReceived;
        const char* wantLine;
    } const cases[] = {
        {"STARTTLS refused",
         {Reply("220 scripted.test ESMTP\r\n"), Reply("250-scripted.test\r\n250 AUTH LOGIN\r\n"),
          Reply("454 4.7.0 TLS not available\r\n"), Reply("250 ok\r\n")},
         "EHLO device7\r\nSTARTTLS\r\n",
         "SMTP_Logon(): Error: SMTP server response to STARTTLS != 220!\n"},
        {"STARTTLS answered with another 2xx",
         {Reply("220 scripted.test ESMTP\r\n"), Reply("250 scripted.test\r\n"),
          Reply("250 fine\r\n")},
         "EHLO device7\r\nSTARTTLS\r\n",
         "SMTP_Logon(): Error: SMTP server response to STARTTLS != 220!\n"},
        {"EHLO refused: no HELO in clear",
         {Reply("220 scripted.test\r\n"), Reply("502 no EHLO\r\n"), Reply("250 helo\r\n")},
         "EHLO device7\r\n",
         "SMTP_Logon(): Error: EHLO refused, so STARTTLS cannot be used!\n"},
        {"a 220 and then no TLS at all",
         {Reply("220 scripted.test\r\n"), Reply("250 scripted.test\r\n"),
          // The second piece comes after the client's hello, in place of the server's.
          Pieces({"220 go ahead\r\n", "this is not TLS\r\n"}, milliseconds(300))},
         nullptr,
         "SMTP_Logon(): Error: TLS handshake failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(c.script);
        const Sent sent = Send(Settings(server.address(), "TLS=starttls\n"));
        EXPECT_EQ(sent.status, 2) << sent.trace;
        EXPECT_TRUE(Contains(sent.trace, c.wantLine));
        const ServerConnection got = server.connection(0);
        EXPECT_TRUE(got.clientClosed || got.ended);
        if (c.wantReceived != nullptr) {
            EXPECT_EQ(got.received, c.wantReceived);
        }
        for (const char* never : {"AUTH", "MAIL", "HELO", "QUIT"})
            EXPECT_FALSE(Contains(got.received, never)) << never;
    }
}

// TLS 1.2 at least: a server that speaks nothing newer than TLS 1.1 or 1.0 fails the logon
// with status 2, before anything is sent over TLS. SNI names the host of the settings, and is
// not sent for an address.
TEST_F(Tls, OldVersionsFailAndTheHostNameGoesOutAsSni) {
    TestCertificates certs({});
    ASSERT_TRUE(certs.ok());
    const std::string checked = "TLS=implicit\nTLS_CA_FILE=" + certs.caFile() + "\n";
    struct Case {
        const char* what;
        int maxVersion;
        bool byName;
        int32_t want;
        const char* wantServerName;
    } const cases[] = {
        {"a server of TLS 1.1", TLS1_1_VERSION, true, 2, nullptr},
        {"a server of TLS 1.0", TLS1_VERSION, true, 2, nullptr},
        {"SNI for a host name", 0, true, 19, "mail.test"},
        {"no SNI for an address", 0, false, 19, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CertificateFiles& served = c.maxVersion != 0 ? certs.rsaServer : certs.server;
        ScriptedServer server(HappyDialogue({.auth = true}),
                              ServerOptions{.tls = ServerTls{.cert = served.cert,
                                                             .key = served.key,
                                                             .implicit = true,
                                                             .maxVersion = c.maxVersion}});
        const char* const address[] = {server.address().c_str()};
        platform::SetHostAddressesOverride("mail.test", address, false);
        const Sent sent =
            Send(c.byName ? Settings("mail.test", checked)
                          : Settings(server.address(), "TLS=implicit\nTLS_VERIFY=false\n"));
        EXPECT_EQ(sent.status, c.want) << sent.trace;
        const ServerConnection got = server.connection(0);
        if (c.want == 2) {
            EXPECT_TRUE(Contains(sent.trace, "SMTP_Logon(): Error: TLS handshake failed: "));
            EXPECT_TRUE(got.received.empty()) << got.received.substr(0, 80);
        } else {
            EXPECT_EQ(got.serverName, c.wantServerName);
            EXPECT_EQ(got.mails.size(), 1u);
        }
    }
}

// Implicit TLS against a server that speaks clear text: the greeting is no TLS record.
TEST_F(Tls, ImplicitTlsAgainstClearTextFails) {
    RealServer server;
    ASSERT_TRUE(server.ready());
    const Sent sent = Send(Settings(server.address(), "TLS=implicit\n"));
    EXPECT_EQ(sent.status, 2);
    EXPECT_TRUE(Contains(sent.trace, "SMTP_Logon(): Error: TLS handshake failed: wrong version "
                                     "number (Error code = 0x80090326)!\n"));
}

} // namespace
