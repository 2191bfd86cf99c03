// The queued message's file: its bytes, its envelope read back with the file placed at the
// message, the damage that the reader refuses, and the older layout's reader refusing it.
#include "mailfile/queued_mail_file.h"
#include "mailfile/read_mail_file.h"
#include "platform/file.h"
#include "support/scratch_root.h"

#include <gtest/gtest.h>

#include <string>

using namespace testing_support;

namespace {

const std::string kMessage = "Subject: x\r\n\r\nline 1\r\n.\r\n";

// The exact bytes expected on disk. Envelope lines end in a bare LF and an empty line separates
// them from the message, which keeps its own CRLFs. The size is padded with zeros to 20 digits and
// must equal the length of kMessage, so a change to the message needs a change here.
const std::string kFile = "smtpmail queued message, layout 1\n"
                          "settings: \\smtp.ini\n"
                          "from: dev@ctrl.test\n"
                          "to: ann@b.test\n"
                          "to: bob@c.test\n"
                          "notify: SUCCESS,FAILURE\n"
                          "subject: x\n"
                          "body: 8bit\n"
                          "size: 00000000000000000025\n"
                          "\n" +
                          kMessage;

// The recipients are one string split at the semicolon, and each becomes a "to:" line of its own
// in kFile. The size is not given here, ret is left empty and gets no line, and eightBit keeps its
// default, for which kFile expects "body: 8bit".
const mailfile::QueuedEnvelope kEnvelope{.settings = "\\smtp.ini",
                                         .sender = "dev@ctrl.test",
                                         .recipients = "ann@b.test;bob@c.test",
                                         .notify = "SUCCESS,FAILURE",
                                         .subject = "x"};

platform::HANDLE Open(const std::u16string& name) {
    return platform::CreateFile(reinterpret_cast<const platform::WCHAR*>(name.c_str()),
                                platform::GENERIC_READ, platform::FILE_SHARE_NONE,
                                platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL);
}

// Reads from wherever the file position stands, so the result shows where the previous reader
// stopped. With blocks of 7 bytes, the 25 bytes of kMessage take reads of 7, 7, 7 and 4, then one
// of 0 that ends the loop. A failed read ends it too and shows up as a text that is too short.
std::string ReadRest(platform::HANDLE file) {
    std::string rest;
    char block[7];
    platform::DWORD got = 0;
    while (platform::ReadFile(file, block, sizeof block, &got) && got > 0)
        rest.append(block, got);
    return rest;
}

TEST(QueuedMailFile, IsWrittenAsLaidOutAndReadBackAtItsMessage) {
    ScratchRoot root;
    const std::u16string name = u"\\q.mail";
    mailfile::QueuedMailWriter writer;
    ASSERT_TRUE(mailfile::CreateQueuedMailFile(
        reinterpret_cast<const platform::WCHAR*>(name.c_str()), kEnvelope, writer));
    // The message goes in as two pieces, "Subje" and the remaining 20 bytes, so the size line has
    // to hold the total of the calls, not the length of the last one.
    ASSERT_TRUE(mailfile::WriteQueuedMessage(writer, kMessage.substr(0, 5)));
    ASSERT_TRUE(mailfile::WriteQueuedMessage(writer, kMessage.substr(5)));
    ASSERT_TRUE(mailfile::FinishQueuedMailFile(writer, true));
    EXPECT_EQ(root.read("\\q.mail"), kFile);

    const platform::HANDLE file = Open(name);
    ASSERT_NE(file, platform::INVALID_HANDLE_VALUE);
    mailfile::QueuedMail mail;
    char problem[mailfile::QUEUED_PROBLEM_SIZE] = {};
    ASSERT_TRUE(mailfile::ReadQueuedMailFile(file, mail, problem)) << problem;
    EXPECT_EQ(mail.envelope.settings, "\\smtp.ini");
    EXPECT_EQ(mail.envelope.sender, "dev@ctrl.test");
    EXPECT_EQ(mail.envelope.recipients, "ann@b.test;bob@c.test");
    EXPECT_EQ(mail.envelope.notify, "SUCCESS,FAILURE");
    EXPECT_TRUE(mail.envelope.ret.empty());
    EXPECT_TRUE(mail.envelope.eightBit);
    EXPECT_EQ(mail.envelope.size, kMessage.size());
    // Holds only if ReadQueuedMailFile left the position on the first byte after the empty line.
    EXPECT_EQ(ReadRest(file), kMessage);
    platform::CloseHandle(file);
}

TEST(QueuedMailFile, TheOlderLayoutsReaderRefusesItAsDamaged) {
    mailfile::StoredMail stored;
    char problem[mailfile::READ_PROBLEM_SIZE] = {};
    EXPECT_FALSE(mailfile::ReadMailBytes(
        {reinterpret_cast<const uint8_t*>(kFile.data()), kFile.size()}, &stored, problem));
    EXPECT_NE(std::string(problem).find("ends inside"), std::string::npos) << problem;
}

TEST(QueuedMailFile, ADamagedFileIsRefusedWithItsReason) {
    // Takes the text by value, so kFile stays intact, and changes the first match only. The text
    // searched for must occur: otherwise find gives npos and replace throws.
    const auto replaced = [](std::string from, std::string_view what, std::string_view with) {
        from.replace(from.find(what), what.size(), with);
        return from;
    };
    // The cut at 80 bytes falls 6 bytes into the first recipient line, leaving "to: an". The zero
    // byte case passes the length 12 explicitly, because a string built from the bare literal
    // would end before the zero.
    struct Case {
        const char* what;
        std::string bytes;
        const char* reason;
    } const cases[] = {
        {"cut in its message", kFile.substr(0, kFile.size() - 1), "size"},
        {"a byte too many", kFile + "x", "size"},
        {"cut in its envelope", kFile.substr(0, 80), "no end"},
        {"no sender", replaced(kFile, "from: dev@ctrl.test\n", ""), "no sender"},
        {"no recipient", replaced(replaced(kFile, "to: ann@b.test\n", ""), "to: bob@c.test\n", ""),
         "no recipient"},
        {"a line of no key", replaced(kFile, "subject: x\n", "subject x\n"), "no envelope line"},
        {"an unknown key", replaced(kFile, "subject: x\n", "colour: red\n"), "no envelope line"},
        {"a size of other digits", replaced(kFile, "size: 00000000000000000025", "size: 25"),
         "no envelope line"},
        {"no body kind", replaced(kFile, "body: 8bit\n", ""), "no body kind"},
        {"a zero byte in an address",
         replaced(kFile, "to: ann@b.test", std::string("to: ann@b\0x", 12)), "zero byte"},
        {"a CR in an address", replaced(kFile, "to: ann@b.test", "to: ann@b\r.test"), "a CR"},
    };
    for (const Case& c : cases) {
        ScratchRoot root;
        root.write("\\q.mail", c.bytes);
        const platform::HANDLE file = Open(u"\\q.mail");
        ASSERT_NE(file, platform::INVALID_HANDLE_VALUE);
        mailfile::QueuedMail mail;
        char problem[mailfile::QUEUED_PROBLEM_SIZE] = {};
        EXPECT_FALSE(mailfile::ReadQueuedMailFile(file, mail, problem)) << c.what;
        // Looks for a fragment of the reason, so a file refused for a different fault than the
        // intended one still fails its case.
        EXPECT_NE(std::string(problem).find(c.reason), std::string::npos)
            << c.what << ": " << problem;
        platform::CloseHandle(file);
    }
}

TEST(QueuedMailFile, AMessageBeyondTheBoundAndALineBreakInTheEnvelopeAreRefused) {
    ScratchRoot root;
    const std::u16string name = u"\\q.mail";
    const auto* wide = reinterpret_cast<const platform::WCHAR*>(name.c_str());
    mailfile::QueuedEnvelope broken = kEnvelope;
    broken.subject = "two\nlines";
    mailfile::QueuedMailWriter writer;
    EXPECT_FALSE(mailfile::CreateQueuedMailFile(wide, broken, writer));
    // The refused envelope must leave no file behind, and the same writer is then used again for a
    // good one.
    EXPECT_FALSE(root.exists("\\q.mail"));

    ASSERT_TRUE(mailfile::CreateQueuedMailFile(wide, kEnvelope, writer));
    writer.written = mailfile::QUEUED_MESSAGE_LIMIT - 1; // as if that much had been written
    // The limit itself is allowed: this byte brings the count from one below it to exactly the
    // limit, and the next byte is refused.
    EXPECT_TRUE(mailfile::WriteQueuedMessage(writer, "x"));
    EXPECT_FALSE(mailfile::WriteQueuedMessage(writer, "y"));
    mailfile::AbandonQueuedMailFile(writer);
    EXPECT_FALSE(root.exists("\\q.mail"));
}

} // namespace
