// Narrow paths of a stored mail (its settings file, its attachment) name the files of exactly
// their bytes, whether they are UTF-8 or not: the mail is sent with its attachment, and both the
// mail file and the attachment are deleted afterwards.
#include "api/mail_internal.h"
#include "diag/trace.h"
#include "support/scratch_root.h"
#include "support/scripted_server.h"
#include "support/trace_capture.h"
#include <smtpmail/mail_content.h>

#include <gtest/gtest.h>

#include <string>

using namespace testing_support;

namespace {

TEST(NarrowPaths, StoredMailFindsItsSettingsAndAttachmentAndDeletesThem) {
    struct Case {
        const char* what;
        std::string settings;
        std::string attachment;
    } const cases[] = {
        {.what = "UTF-8 names",
         .settings = "\\r\xc3\xa9glages.ini",
         .attachment = "\\Anhang-\xc3\xbc.txt"},
        {.what = "names with bytes that are not UTF-8",
         .settings = "\\set-\xe9.ini",
         .attachment = "\\att-\xfc\xe4.txt"},
    };
    TraceStyle = 0x02; // no prefix
    ZoneMask() = ZONE_ERROR;
    ScratchRoot root;
    ScriptedServer server(HappyDialogue());
    ASSERT_FALSE(server.address().empty());
    root.write("\\PermStore\\v5Log.ini", "[SMTP]\nLOG=false\n");
    size_t connection = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        root.write(c.settings, "[SMTP]\nCLIENT_NAME=client\nUSER=\nPASSWORD=\nTIMEOUT=20\n"
                               "MAILSERVER_IP_ADDRESS=" +
                                   server.address() + "\n");
        root.write(c.attachment, "the attachment's own text");
        std::u16string mailFile = u"\\stored.mail";
        ASSERT_TRUE(SMTP_WriteMailFile(reinterpret_cast<unsigned short*>(mailFile.data()),
                                       c.settings.c_str(), "dev@plant.example", "ops@example.org",
                                       "Test", "Hello", c.attachment.c_str(), nullptr, 0));
        TraceCapture trace;
        MailOutcome outcome;
        EXPECT_TRUE(SendStoredMail(mailFile.c_str(), true, &outcome)) << trace.stderrText();
        EXPECT_EQ(outcome.Status, MAILSTAT_SENT);
        EXPECT_EQ(trace.stderrText(), ""); // no key missing, no attachment missing or kept
        ASSERT_EQ(server.connectionCount(), connection + 1);
        const ServerConnection got = server.connection(connection++);
        ASSERT_EQ(got.mails.size(), 1u);
        EXPECT_NE(got.mails[0].find("the attachment's own text"), std::string::npos);
        EXPECT_FALSE(root.exists("\\stored.mail"));
        EXPECT_FALSE(root.exists(c.attachment));
    }
    server.stop();
}

} // namespace
