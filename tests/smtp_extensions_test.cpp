// The server's extensions as whole mails: SIZE, 8BITMIME and SMTPUTF8 on MAIL FROM and in the data,
// the refusals before MAIL FROM, and the logins with an OAuth 2.0 bearer token. Against the
// scripted server for the exact lines, and against the real one for mails parsed back.
#include "api/mail_internal.h"
#include "diag/trace.h"
#include "message/message.h"
#include "platform/file.h"
#include "support/base64_alphabet.h"
#include "support/mail_fixture.h"
#include "support/real_server.h"
#include "support/scratch_root.h"
#include "support/scripted_server.h"
#include "support/trace_capture.h"
#include "support/watchdog.h"
#include <smtpmail/mail_content.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testing_support;
using namespace std::string_literals;

namespace {

// A namespace-scope object, so it is built before the first test runs and no test has to name it.
const EveryTestWithin kBound{std::chrono::seconds(60)};

// Paths as the library writes them, with backslashes and no host directory. ScratchRoot::write
// takes them in this form, and they go into the settings as they stand; code that opens a file
// itself must go through root.host() first.
constexpr const char* kIni = "\\smtp.ini";
constexpr const char* kToken = "\\PermStore\\token";
constexpr const char* kAttachment = "\\data\\part.bin";

// Returns an AssertionResult instead of a bool so that a failing EXPECT_TRUE prints both the part
// and the whole text. An empty part is found in every text, so a row has to give a wanted line
// wherever this checks one.
testing::AssertionResult Contains(const std::string& text, const std::string& part) {
    if (text.find(part) != std::string::npos)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "\"" << part << "\" is not in:\n" << text;
}

// RFC 4648 base64 of one line, decoded independently of the library; "?" for text that is none.
std::string Decode(std::string_view text) {
    // Sextets are shifted into a 32-bit accumulator, and older bits fall off its top, which does
    // no harm because no more than the low 24 bits are read. Example: "AQ==" gives A = 0 and Q =
    // 16, then stops at '='; count is 2, so the one byte is 16 >> 4 = 1, the ^A that answers an
    // OAUTHBEARER challenge.
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        if (c == '=')
            break;
        const int v = Base64Sextet(c);
        if (v < 0)
            return "?";
        bits = bits << 6 | static_cast<uint32_t>(v);
        // Each fourth sextet completes 24 bits, written as three bytes from the high one down.
        if (++count % 4 == 0)
            for (int k = 2; k >= 0; --k)
                out.push_back(static_cast<char>(bits >> (8 * k) & 0xFF));
    }
    // Two sextets left over are 12 bits, one byte and 4 filler bits; three are 18 bits, two bytes
    // and 2 filler bits. The shifts drop the filler.
    if (count % 4 == 2)
        out.push_back(static_cast<char>(bits >> 4 & 0xFF));
    if (count % 4 == 3) {
        out.push_back(static_cast<char>(bits >> 10 & 0xFF));
        out.push_back(static_cast<char>(bits >> 2 & 0xFF));
    }
    return out;
}

// The size of mail data as the server counts it (RFC 1870, 4): as received, without the dots that
// transparency doubled.
size_t UnstuffedSize(const std::string& data) {
    // The very first line has no line end before it, so the search below would miss its doubled
    // dot. A line counts once however many dots it starts with: "..dot\r\n...two\r\nend" holds two
    // added dots, so its 19 bytes count as 17.
    size_t dots = data.starts_with("..") ? 1 : 0;
    for (size_t at = data.find("\r\n.."); at != std::string::npos; at = data.find("\r\n..", at + 2))
        ++dots;
    return data.size() - dots;
}

// `extra` is appended inside the [SMTP] section, so its keys belong to that section, and each of
// its lines has to bring its own line end.
std::string Settings(const std::string& server, const std::string& extra) {
    return "[SMTP]\nCLIENT_NAME=client\nMAILSERVER_IP_ADDRESS=" + server + "\nTIMEOUT=10\n" + extra;
}

// Every line of the trace but the settings load's.
std::string SendLines(const std::string& trace) {
    // getline takes the line end off and the loop puts one back, so a last line without one gains
    // it. The test with rfind at position 0 drops a line only when the prefix opens it, not when
    // the text occurs further in.
    std::istringstream in(trace);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("ReadIniSettings(): ", 0) != 0)
            out += line + "\n";
    return out;
}

// All that a test needs after SendTo returns, since the server and the trace capture end with that
// call.
struct Sent {
    std::string address{}; // the server's
    MailOutcome outcome{};
    std::string lines{}; // the send's Error lines
    ServerConnection got{};
};

// Sends `mail` with the settings `extra` to a scripted server playing `script`.
Sent SendTo(ScratchRoot& root, const Script& script, const std::string& extra, MAIL_CONTENT mail) {
    // The server has to be up before the settings are written, because its address goes into them.
    // The capture starts after the setup, so it holds what the send itself traces. The mail is
    // taken by value: the settings file set here and whatever the send writes stay in the copy,
    // while the strings it points to must outlive the call.
    TraceAsWritten();
    ScriptedServer server(script);
    root.write(kIni, Settings(server.address(), extra));
    root.write("\\PermStore\\v5Log.ini", "[SMTP]\nLOG=false\n");
    mail.SettingsFileName = kIni;
    Sent sent;
    sent.address = server.address();
    TraceCapture trace;
    SendMailWithOutcome(&mail, &sent.outcome);
    sent.lines = SendLines(trace.stderrText());
    // Read before the server leaves scope; connection 0 is the one that this single send made.
    sent.got = server.connection(0);
    return sent;
}

// The MAIL FROM line the server received; "" when none came.
std::string MailFromLine(const ServerConnection& got) {
    // The line is returned with its "\r\n", so callers compare the line end too. The empty result
    // cannot be mistaken for a line that came.
    for (const std::string& line : got.lines)
        if (line.starts_with("MAIL FROM:"))
            return line;
    return "";
}

// A dialogue that offers `ehlo`'s extensions and accepts the mail.
Script Offering(const std::string& extensions) {
    // `extensions` continues a multiline EHLO reply, so each of its lines needs the full "250-"
    // form and the last one "250 " with a blank; without that last line the client would go on
    // waiting for more of the reply.
    return HappyDialogue({.ehlo = Reply("250-scripted.test\r\n" + extensions)});
}

// The same for a mail alone in `chunks` BDAT chunks (the extensions name CHUNKING and
// PIPELINING): no DATA; each chunk but the last answered as it comes, the last by the verdict.
Script ChunkedDialogue(const std::string& extensions, int chunks = 1) {
    return HappyDialogue({.ehlo = Reply("250-scripted.test\r\n" + extensions), .chunks = chunks});
}

// The rows vary what EHLO offers and what the mail needs, since a parameter belongs on the line
// only when both agree. Some literals are split, as after \x9f, because a hex escape takes in
// every hex digit that follows: an 'e' directly behind it would become part of the escape.
TEST(Extensions, MailFromCarriesWhatTheServerOffers) {
    struct Row {
        const char* what;
        std::string extensions;
        const char* sender = "from@x.test";
        const char* body = "Body";
        bool size = false;      // SIZE=n with the size of the data received
        std::string after = ""; // the parameters after SIZE
        // Texts looked for in the data as received, so dots doubled for transparency would still
        // be in them.
        std::vector<std::string> inData{};
        std::vector<std::string> notInData{};
    } const rows[] = {
        {.what = "nothing offered, 7-bit text: the line and the data as always",
         .extensions = "250 AUTH LOGIN\r\n",
         .notInData = {"Content-Transfer-Encoding"}},
        {.what = "SIZE with a limit: the size exact, the dots of transparency not counted",
         .extensions = "250 SIZE 100000\r\n",
         .body = ".dot\r\n..two\r\nend",
         .size = true},
        {.what = "SIZE without a limit: declared all the same",
         .extensions = "250 SIZE\r\n",
         .size = true},
        {.what = "8BITMIME: an 8-bit body declared 8bit, its bytes as they are",
         .extensions = "250 8BITMIME\r\n",
         .body = "Gr\xc3\xbc\xc3\x9f"
                 "e",
         .after = " BODY=8BITMIME",
         .inData = {"Content-Transfer-Encoding: 8bit\r\n", "\r\n\r\nGr\xc3\xbc\xc3\x9f"
                                                           "e\r\n"}},
        {.what = "no 8BITMIME: an 8-bit body goes quoted-printable",
         .extensions = "250 PIPELINING\r\n",
         .body = "Gr\xc3\xbc\xc3\x9f"
                 "e",
         .inData = {"Content-Transfer-Encoding: quoted-printable\r\n", "Gr=C3=BC=C3=9Fe"}},
        {.what = "8BITMIME offered, 7-bit body: no BODY, no new line",
         .extensions = "250 8BITMIME\r\n",
         .notInData = {"Content-Transfer-Encoding"}},
        {.what = "SMTPUTF8 for a UTF-8 sender",
         .extensions = "250 SMTPUTF8\r\n",
         .sender = "j\xc3\xb6rg@x.test",
         .after = " SMTPUTF8"},
        {.what = "all three",
         .extensions = "250-SIZE 0\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n",
         .sender = "j\xc3\xb6rg@x.test",
         .body = "caf\xc3\xa9",
         .size = true,
         .after = " BODY=8BITMIME SMTPUTF8"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchRoot root;
        // The empty `extra` leaves AUTH and USER out of the settings, so these mails go without a
        // login even where the server offers one.
        const Sent sent = SendTo(root, Offering(row.extensions), "",
                                 TestMail({.sender = row.sender, .body = row.body}));
        // A failed assertion ends the test here, so mails[0] below is read only when exactly one
        // mail arrived.
        ASSERT_EQ(sent.outcome.Status, MAILSTAT_SENT) << sent.lines;
        ASSERT_EQ(sent.got.mails.size(), 1u);
        const std::string& data = sent.got.mails[0];
        // The expected number comes from the data that arrived, not from a constant, so a change
        // to the mail's header lines does not break the row. In the row with the dotted body, two
        // lines start with a dot, so the number must be 2 below data.size().
        const std::string size = row.size ? " SIZE=" + std::to_string(UnstuffedSize(data)) : "";
        // The whole line is compared, which pins the order SIZE, BODY, SMTPUTF8 and also shows
        // that nothing else was added. The row with all three expects " SIZE=n BODY=8BITMIME
        // SMTPUTF8" after the address.
        EXPECT_EQ(MailFromLine(sent.got),
                  "MAIL FROM:<" + std::string(row.sender) + ">" + size + row.after + "\r\n");
        for (const std::string& part : row.inData)
            EXPECT_TRUE(Contains(data, part));
        for (const std::string& part : row.notInData)
            EXPECT_FALSE(Contains(data, part));
    }
}

// The declared size against the data received for a plain mail, its body as it is or
// quoted-printable, and for the HTML copy of a multipart one.
TEST(Extensions, SizeIsExactForEveryBody) {
    const std::string longLine(1500, 'x');
    const struct {
        const char* what;
        std::string body;
        std::string offered;
        bool attachment;
    } rows[] = {
        {"7-bit with leading dots", ".a\r\n..b\n.", "250 SIZE 0\r\n", false},
        {"a long line: quoted-printable", longLine + "\n" + longLine + " \r\n.", "250 SIZE\r\n",
         false},
        {"8-bit without 8BITMIME: quoted-printable", "caf\xc3\xa9 \r", "250 SIZE\r\n", false},
        {"8-bit with 8BITMIME", "caf\xc3\xa9\r\n", "250-SIZE\r\n250 8BITMIME\r\n", false},
        {"the HTML copy, a long line", longLine + "\r", "250 SIZE\r\n", true},
        {"the HTML copy, ending in a bare CR", "line\r", "250 SIZE\r\n", true},
        {"the HTML copy of markup: its entities", "a < b && c > d\r\n</pre>", "250 SIZE\r\n", true},
        {"the HTML copy of Latin-1, quoted-printable: its <meta>", "K\xE4se\r\n", "250 SIZE\r\n",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchRoot root;
        root.write(kAttachment, "text");
        const Sent sent = SendTo(root, Offering(row.offered), "",
                                 TestMail({.body = row.body.c_str(),
                                           .attachment = row.attachment ? kAttachment : nullptr,
                                           .type = 0}));
        ASSERT_EQ(sent.outcome.Status, MAILSTAT_SENT) << sent.lines;
        ASSERT_EQ(sent.got.mails.size(), 1u);
        const std::string line = MailFromLine(sent.got);
        const size_t at = line.find(" SIZE=");
        ASSERT_NE(at, std::string::npos) << line;
        EXPECT_EQ(std::stoull(line.substr(at + 6)), UnstuffedSize(sent.got.mails[0]));
    }
}

// The size is counted in the plan's one pass: a text attachment is opened for that pass and for
// its send, a binary one only for its send (its size is the file's).
TEST(Extensions, SizeCostsNoOpenOfItsOwn) {
    const struct {
        const char* what;
        int32_t type;
        std::string content;
        size_t wantOpens;
    } rows[] = {
        {"text", 0, "line one\nline two\n", 2},
        {"text with a long line: quoted-printable", 0, std::string(2000, 'q') + "\n", 2},
        {"text that goes base64", 0, std::string("a\0b", 3), 2},
        {"binary", 1, std::string(5000, '\xAB'), 1},
        {"inline PNG", 2, std::string(100, 'p'), 1},
    };
    const std::string name = kAttachment;
    const std::u16string wide(name.begin(), name.end());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchRoot root;
        root.write(kAttachment, row.content);
        platform::StartOpenCount(wide.c_str());
        const Sent sent = SendTo(root, Offering("250 SIZE 1000000\r\n"), "",
                                 TestMail({.attachment = kAttachment, .type = row.type}));
        platform::StopOpenCount();
        ASSERT_EQ(sent.outcome.Status, MAILSTAT_SENT) << sent.lines;
        EXPECT_EQ(platform::OpenCount(), row.wantOpens);
    }
}

// An attachment that grows between the count and the send is sent as it was counted: the data
// holds what MAIL FROM declared, and the file, changed, is not taken as sent whole.
TEST(Extensions, AttachmentThatGrowsAfterTheCountIsSentAsCounted) {
    ScratchRoot root;
    root.write(kAttachment, std::string(3000, '\x11'));
    const auto gate = std::make_shared<Gate>();
    Happy happy{.ehlo = Reply("250-scripted.test\r\n250 SIZE 1000000\r\n")};
    happy.mail = happy.mail.until(gate);
    Sent sent;
    std::thread sender([&] {
        sent = SendTo(root, HappyDialogue(happy), "",
                      TestMail({.attachment = kAttachment, .type = 1}));
    });
    // MAIL FROM waits for its reply, the plan long done: the file grows before the body reads it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    {
        std::ofstream grow(root.host(kAttachment), std::ios::app | std::ios::binary);
        grow << std::string(200000, '\x22');
    }
    gate->open();
    sender.join();
    ASSERT_EQ(sent.outcome.Status, MAILSTAT_SENT) << sent.lines;
    ASSERT_EQ(sent.got.mails.size(), 1u);
    const std::string line = MailFromLine(sent.got);
    const size_t at = line.find(" SIZE=");
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_EQ(std::stoull(line.substr(at + 6)), UnstuffedSize(sent.got.mails[0]));
    EXPECT_TRUE(sent.outcome.AttachmentCut);
    EXPECT_TRUE(Contains(sent.lines, "changed while it was sent"));
}

// The lines of the envelope the server received: MAIL FROM and every RCPT TO.
std::vector<std::string> EnvelopeLines(const ServerConnection& got) {
    std::vector<std::string> lines;
    for (const std::string& line : got.lines)
        if (line.starts_with("MAIL FROM:") || line.starts_with("RCPT TO:"))
            lines.push_back(line);
    return lines;
}

// Delivery status notifications from the settings: RET on MAIL FROM and NOTIFY on every RCPT TO
// where the server offers DSN; left off, with a progress line, where it does not.
TEST(Extensions, DsnParametersWhereTheServerOffersDsn) {
    const std::string keys = "DSN_NOTIFY=SUCCESS,FAILURE\nDSN_RET=HDRS\n";
    const MAIL_CONTENT mail = TestMail({.recipient = "a@x.test;b@x.test"});
    {
        ScratchRoot root;
        const Sent sent = SendTo(
            root,
            HappyDialogue({.ehlo = Reply("250-scripted.test\r\n250 DSN\r\n"), .recipients = 2}),
            keys, mail);
        ASSERT_EQ(sent.outcome.Status, MAILSTAT_SENT) << sent.lines;
        EXPECT_EQ(
            EnvelopeLines(sent.got),
            (std::vector<std::string>{"MAIL FROM:<" + std::string(mail.Sender) + "> RET=HDRS\r\n",
                                      "RCPT TO:<a@x.test> NOTIFY=SUCCESS,FAILURE\r\n",
                                      "RCPT TO:<b@x.test> NOTIFY=SUCCESS,FAILURE\r\n"}));
    }
    {
        ScratchRoot root;
        TraceAsWritten(ZONE_DEFAULT | ZONE_ERROR);
        ScriptedServer server(HappyDialogue(
            {.ehlo = Reply("250-scripted.test\r\n250 8BITMIME\r\n"), .recipients = 2}));
        root.write(kIni, Settings(server.address(), keys));
        root.write("\\PermStore\\v5Log.ini", "[SMTP]\nLOG=false\n");
        MAIL_CONTENT record = mail;
        record.SettingsFileName = kIni;
        TraceCapture trace;
        MailOutcome outcome;
        SendMailWithOutcome(&record, &outcome);
        ASSERT_EQ(outcome.Status, MAILSTAT_SENT);
        EXPECT_EQ(EnvelopeLines(server.connection(0)),
                  (std::vector<std::string>{"MAIL FROM:<" + std::string(mail.Sender) + ">\r\n",
                                            "RCPT TO:<a@x.test>\r\n", "RCPT TO:<b@x.test>\r\n"}));
        EXPECT_TRUE(Contains(trace.stderrText(), "The server does not offer DSN"));
    }
}

// A queued message goes as its writer prepared it: its own bytes as the data (dot-stuffed on the
// wire, a leading dot doubled), SIZE their count, BODY=8BITMIME for its 8-bit text, and its own
// NOTIFY, RET and ENVID in place of the settings'. Sent, its file goes.
// In BDAT chunks (CHUNKING with PIPELINING) the same message arrives without transparency, its
// last CR LF included, SIZE still its length; BINARYMIME changes nothing of it.
TEST(Extensions, AQueuedMessageGoesAsItWasPrepared) {
    const std::string message = "Subject: prepared\r\n\r\n.leading dot\r\nGr\xc3\xbc\xc3\x9f"
                                "e\r\nend\r\n";
    const struct {
        const char* what;
        Script script;
        std::string received;
    } rows[] = {
        {"after DATA", Offering("250-SIZE 100000\r\n250-8BITMIME\r\n250 DSN\r\n"),
         "Subject: prepared\r\n\r\n..leading dot\r\nGr\xc3\xbc\xc3\x9f"
         "e\r\nend\r\n"},
        {"in BDAT chunks",
         ChunkedDialogue("250-SIZE 100000\r\n250-8BITMIME\r\n250-DSN\r\n250-PIPELINING\r\n"
                         "250-BINARYMIME\r\n250 CHUNKING\r\n"),
         message},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchRoot root;
        ScriptedServer server(row.script);
        root.write(kIni, Settings(server.address(), "DSN_NOTIFY=NEVER\nDSN_RET=FULL\n"));
        root.write("\\PermStore\\v5Log.ini", "[SMTP]\nLOG=false\n");
        root.write("\\q.mail", "smtpmail queued message, layout 1\nsettings: \\smtp.ini\n"
                               "from: dev@ctrl.test\nto: ann@x.test\nnotify: FAILURE\n"
                               "ret: HDRS\nenvid: Q+2B1\nbody: 8bit\nsize: " +
                                   std::string(20 - std::to_string(message.size()).size(), '0') +
                                   std::to_string(message.size()) + "\n\n" + message);
        MailOutcome outcome;
        EXPECT_TRUE(SendStoredMail(u"\\q.mail", false, &outcome));
        EXPECT_EQ(outcome.File, MailFileEnd::Deleted);
        EXPECT_FALSE(root.exists("\\q.mail"));
        const ServerConnection got = server.connection(0);
        EXPECT_EQ(EnvelopeLines(got),
                  (std::vector<std::string>{
                      "MAIL FROM:<dev@ctrl.test> SIZE=" + std::to_string(message.size()) +
                          " BODY=8BITMIME RET=HDRS ENVID=Q+2B1\r\n",
                      "RCPT TO:<ann@x.test> NOTIFY=FAILURE\r\n"}));
        ASSERT_EQ(got.mails.size(), 1u);
        EXPECT_EQ(got.mails[0], row.received);
    }
}

// The declared size against the data received, for each way an attachment goes out: base64 counted
// by the file's size alone (around the borders of its chunks and blocks), text read through.
TEST(Extensions, SizeIsExactForEveryAttachment) {
    constexpr size_t kChunk = 1026, kBlock = 64 * kChunk;
    struct Row {
        const char* what;
        int32_t type;
        std::string content;
    };
    std::string longLine(1500, 'x');
    // `size` bytes of lines of 80 characters that end with a bare LF, the last one cut.
    const auto lines = [](size_t size) {
        std::string text;
        while (text.size() < size)
            text += std::string(79, 'l') + "\n";
        return text.substr(0, size);
    };
    const Row rows[] = {
        {"base64, empty", 1, ""},
        {"base64, one byte", 1, "\x01"},
        {"base64, one chunk", 1, std::string(kChunk, '\xAB')},
        {"base64, a chunk and a byte", 1, std::string(kChunk + 1, '\xAB')},
        {"base64, one block", 1, std::string(kBlock, '\x7F')},
        {"base64, two blocks and some", 1, std::string(2 * kBlock + 100, '\x00')},
        {"inline PNG", 2, std::string(3000, 'p')},
        {"text with bare LF, bare CR and leading dots", 0, "a\nb\rc\r\n.d\n..e\n"},
        {"text with a long line: quoted-printable", 0, longLine + "\n" + longLine},
        {"8-bit text: 8bit", 0, "caf\xc3\xa9\nna\xc3\xafve\n"},
        {"empty text", 0, ""},
        {"text that ends with a bare CR", 0, "first\r\nlast\r"},
        {"text with a zero byte: base64", 0, std::string("a\0b\n", 4)},
        // The pass reads in blocks: a CR LF and a bare CR on a block's border, and a text that
        // shows only after its first block that it goes quoted-printable.
        {"text with a CR LF across two blocks", 0,
         lines(kBlock - 1) + "\r\nb\r" + lines(kBlock - 3) + "\rd\n"},
        {"text with a long line after the first block: quoted-printable", 0,
         lines(kBlock - 1) + "\r\n" + longLine + " \r\n" + longLine + "-"},
        {"quoted-printable text with a CR LF across two blocks", 0,
         longLine + "\n" + lines(kBlock - longLine.size() - 2) + "\r\n=\r"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchRoot root;
        root.write(kAttachment, row.content);
        const Sent sent =
            SendTo(root, Offering("250-SIZE 0\r\n250 8BITMIME\r\n"), "",
                   TestMail({.body = ".Body", .attachment = kAttachment, .type = row.type}));
        ASSERT_EQ(sent.outcome.Status, MAILSTAT_SENT) << sent.lines;
        ASSERT_EQ(sent.got.mails.size(), 1u);
        const std::string line = MailFromLine(sent.got);
        const size_t at = line.find(" SIZE=");
        ASSERT_NE(at, std::string::npos) << line;
        EXPECT_EQ(std::stoull(line.substr(at + 6)), UnstuffedSize(sent.got.mails[0]));
    }
}

// The boundary that the mail's header names.
std::string BoundaryOf(const std::string& data) {
    const std::string key = "boundary=\"";
    const size_t at = data.find(key);
    if (at == std::string::npos)
        return "";
    const size_t from = at + key.size();
    return data.substr(from, data.find('"', from) - from);
}

// The attachment part of a multipart mail's data: its header (up to its empty line) and its
// content (up to the closing delimiter); both empty when the data has no second part.
struct AttachmentPart {
    std::string header, content;
};
AttachmentPart AttachmentPartOf(const std::string& data) {
    const std::string delimiter = "\r\n--" + BoundaryOf(data);
    const size_t html = data.find(delimiter + "\r\n");
    const size_t part = html == std::string::npos ? html : data.find(delimiter + "\r\n", html + 1);
    const size_t closing = data.rfind(delimiter + "--\r\n");
    if (part == std::string::npos || closing == std::string::npos)
        return {};
    const size_t headerAt = part + delimiter.size() + 2;
    const size_t contentAt = data.find("\r\n\r\n", headerAt) + 4;
    return {data.substr(headerAt, contentAt - headerAt),
            data.substr(contentAt, closing - contentAt)};
}

// The data without its Date line, which two sends never share.
std::string WithoutDate(std::string data) {
    const size_t at = data.find("Date: ");
    return at == std::string::npos ? data : data.erase(at, data.find("\r\n", at) + 2 - at);
}

const std::string kBinaryMimeOffers = "250-SIZE 0\r\n250-8BITMIME\r\n250-PIPELINING\r\n"
                                      "250-BINARYMIME\r\n250 CHUNKING\r\n";

// Where the mail goes in BDAT chunks to a server that offers BINARYMIME, the attachment that would
// go base64 goes as it stands, declared binary, MAIL FROM with BODY=BINARYMIME and SIZE the bytes
// sent: octets that no DATA stream carries (a zero byte, bare CR and LF, a line of a lone dot, a
// line past 998 octets, no line end at its end), across three chunks too; a content that holds
// the boundary's delimiter moves the mail to a boundary of its own.
TEST(Extensions, BinaryAttachmentGoesAsItStandsWhereTheServerTakesIt) {
    const std::string awkward = "\0zero\rbare CR\nbare LF\r\n.\r\n"s + std::string(2000, 'x') +
                                "\r\n..\r\n\xff\xfe no line end";
    std::string large(600 * 1024, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>((i * 31 + i / 4096) & 0xFF);
    const struct {
        const char* what;
        int32_t type;
        std::string content;
        int chunks = 1;
        const char* contentType = "Content-Type: application/octet-stream;\r\n";
    } rows[] = {
        {"octets that DATA cannot carry", 1, awkward},
        {"an inline PNG", 2, awkward, 1, "Content-Type: image/png;\r\n"},
        {"a text attachment that is no text", 0, awkward, 1, "Content-Type: text/plain; charset="},
        {"three chunks", 1, large, 3},
        {"an empty file", 1, ""},
        {"a bare CR at its end", 1, "last\r"},
        {"the delimiter in it", 1, "a\r\n--"s + MIME_BOUNDARY + "--\r\nb"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchRoot root;
        root.write(kAttachment, row.content);
        const Sent sent = SendTo(root, ChunkedDialogue(kBinaryMimeOffers, row.chunks), "",
                                 TestMail({.attachment = kAttachment, .type = row.type}));
        ASSERT_EQ(sent.outcome.Status, MAILSTAT_SENT) << sent.lines;
        ASSERT_EQ(sent.got.mails.size(), 1u);
        const std::string& data = sent.got.mails[0];
        EXPECT_EQ(MailFromLine(sent.got), "MAIL FROM:<from@x.test> SIZE=" +
                                              std::to_string(data.size()) + " BODY=BINARYMIME\r\n");
        EXPECT_EQ(std::count(sent.got.lines.begin(), sent.got.lines.end(), "DATA\r\n"), 0);
        const AttachmentPart part = AttachmentPartOf(data);
        EXPECT_TRUE(part.header.starts_with(row.contentType)) << part.header;
        EXPECT_TRUE(Contains(part.header, "Content-Transfer-Encoding: binary\r\n"));
        EXPECT_FALSE(Contains(part.header, "base64"));
        EXPECT_TRUE(part.content == row.content) << part.content.size() << " bytes in the part, "
                                                 << row.content.size() << " in the file";
        EXPECT_EQ(BoundaryOf(data) == MIME_BOUNDARY,
                  row.content.find(MIME_BOUNDARY) == std::string::npos);
    }
}

// Without both offers, or where the mail goes after DATA, a binary attachment goes base64, and
// a text attachment keeps its own encoding where BINARYMIME is offered: the envelope and the data
// are those of a server that offers no BINARYMIME.
TEST(Extensions, BinaryMimeChangesNothingElse) {
    const std::string awkward = "\0zero\rbare CR\nbare LF\r\n.\r\n"s + std::string(2000, 'x');
    const std::string longText = "caf\xc3\xa9 " + std::string(1500, 'y') + "\n.dot\n";
    const struct {
        const char* what;
        int32_t type;
        std::string content;
        Script script;
        Script without; // the same offers but BINARYMIME
    } rows[] = {
        {"BINARYMIME without CHUNKING", 1, awkward,
         Offering("250-PIPELINING\r\n250-BINARYMIME\r\n250 SIZE\r\n"),
         Offering("250-PIPELINING\r\n250 SIZE\r\n")},
        {"CHUNKING and BINARYMIME without PIPELINING: DATA", 2, awkward,
         Offering("250-CHUNKING\r\n250-BINARYMIME\r\n250 SIZE\r\n"), Offering("250 SIZE\r\n")},
        {"a text attachment in chunks: quoted-printable as ever", 0, longText,
         ChunkedDialogue(kBinaryMimeOffers),
         ChunkedDialogue("250-SIZE 0\r\n250-8BITMIME\r\n250-PIPELINING\r\n250 CHUNKING\r\n")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchRoot root;
        root.write(kAttachment, row.content);
        const MAIL_CONTENT mail =
            TestMail({.body = "Gr\xc3\xbc\xc3\x9f", .attachment = kAttachment, .type = row.type});
        const Sent sent = SendTo(root, row.script, "", mail);
        const Sent baseline = SendTo(root, row.without, "", mail);
        ASSERT_EQ(sent.outcome.Status, MAILSTAT_SENT) << sent.lines;
        ASSERT_EQ(baseline.outcome.Status, MAILSTAT_SENT) << baseline.lines;
        ASSERT_EQ(sent.got.mails.size(), 1u);
        ASSERT_EQ(baseline.got.mails.size(), 1u);
        EXPECT_EQ(MailFromLine(sent.got), MailFromLine(baseline.got));
        EXPECT_FALSE(Contains(MailFromLine(sent.got), "BINARYMIME"));
        EXPECT_EQ(WithoutDate(sent.got.mails[0]), WithoutDate(baseline.got.mails[0]));
        EXPECT_FALSE(Contains(sent.got.mails[0], "Content-Transfer-Encoding: binary"));
    }
}

// The other changes between the count and the send (a base64 file that grows is above): a text
// attachment that grows goes as it was counted too, and a file that shrinks ends its part early,
// the mail smaller than declared; either counts as changed (kept by DeleteAtFile), with a line.
TEST(Extensions, AttachmentThatChangesAfterTheCountGoesAsCounted) {
    const struct {
        const char* what;
        int32_t type;
        size_t before, after;
    } rows[] = {
        {"text, grown", 0, 3000, 200000},
        {"base64, shrunk", 1, 3000, 1000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchRoot root;
        root.write(kAttachment, std::string(row.before, 'a'));
        auto gate = std::make_shared<Gate>();
        ScriptedServer server(
            HappyDialogue({.ehlo = Reply("250-scripted.test\r\n250 SIZE 100000\r\n"),
                           .mail = Reply("250 2.1.0 Ok\r\n").until(gate)}));
        root.write(kIni, Settings(server.address(), ""));
        root.write("\\PermStore\\v5Log.ini", "[SMTP]\nLOG=false\n");
        MAIL_CONTENT mail = TestMail({.attachment = kAttachment, .type = row.type});
        mail.SettingsFileName = kIni;
        MailOutcome outcome;
        TraceAsWritten();
        TraceCapture trace;
        HelperThread sender(
            "sender", [&] { SendMailWithOutcome(&mail, &outcome); }, [&] { server.stop(); });
        // The count is made before MAIL FROM goes out.
        bool asked = false;
        for (int i = 0; i < 400 && !asked; ++i)
            asked = !MailFromLine(server.connection(0, std::chrono::milliseconds(25))).empty();
        ASSERT_TRUE(asked);
        root.write(kAttachment, std::string(row.after, 'b'));
        gate->open();
        sender.join();

        EXPECT_EQ(outcome.Status, MAILSTAT_SENT) << trace.stderrText();
        EXPECT_TRUE(outcome.AttachmentCut);
        EXPECT_TRUE(Contains(trace.stderrText(),
                             "changed while it was sent: " + std::to_string(row.before) +
                                 " bytes when it was opened"))
            << trace.stderrText();
        const ServerConnection got = server.connection(0);
        ASSERT_EQ(got.mails.size(), 1u);
        const std::string line = MailFromLine(got);
        const size_t at = line.find(" SIZE=");
        ASSERT_NE(at, std::string::npos) << line;
        const uint64_t declared = std::stoull(line.substr(at + 6));
        if (row.after > row.before)
            EXPECT_EQ(declared, UnstuffedSize(got.mails[0]));
        else
            EXPECT_GT(declared, UnstuffedSize(got.mails[0]));
    }
}

TEST(Extensions, MailsTheServerCannotTakeAreRefusedBeforeMailFrom) {
    struct Row {
        const char* what;
        std::string extensions;
        const char* sender = "from@x.test";
        const char* recipient = "to@x.test";
        int32_t wantStatus;
        std::string wantLine;
        bool wantSize = false;
        bool wantUtf8 = false;
    } const rows[] = {
        {.what = "larger than the SIZE limit",
         .extensions = "250 SIZE 50\r\n",
         .wantStatus = MAILSTAT_MAILFROM_REJECTED,
         .wantLine = "bytes, more than the 50 bytes that the server takes (SIZE); the mail is "
                     "not sent!\n",
         .wantSize = true},
        {.what = "a non-ASCII recipient without SMTPUTF8",
         .extensions = "250 8BITMIME\r\n",
         .recipient = "a@x.test; b\xc3\xb6@x.test",
         .wantStatus = MAILSTAT_MAILFROM_SEND_FAILED,
         .wantLine = "SMTP_SendEnvelope(): Error: The address <b\xc3\xb6@x.test> holds non-ASCII "
                     "characters and the server does not offer SMTPUTF8; the mail cannot be sent "
                     "to this server!\n",
         .wantUtf8 = true},
        {.what = "a sender that is not UTF-8, SMTPUTF8 offered",
         .extensions = "250 SMTPUTF8\r\n",
         .sender = "j\xf6rg@x.test",
         .wantStatus = MAILSTAT_MAILFROM_SEND_FAILED,
         .wantLine = "SMTP_SendEnvelope(): Error: The address <j\xf6rg@x.test> is not valid UTF-8; "
                     "the mail is not sent!\n",
         .wantUtf8 = true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchRoot root;
        const Sent sent = SendTo(root, Offering(row.extensions), "",
                                 TestMail({.sender = row.sender, .recipient = row.recipient}));
        EXPECT_EQ(sent.outcome.Status, row.wantStatus);
        EXPECT_TRUE(Contains(sent.lines, row.wantLine));
        EXPECT_EQ(MailFromLine(sent.got), "");
        EXPECT_TRUE(sent.got.mails.empty());
        // Nothing of the mail was sent, so the server waits for a command: the session ends as
        // after the server's own refusal.
        ASSERT_FALSE(sent.got.lines.empty());
        EXPECT_EQ(sent.got.lines.back(), "QUIT\r\n");
        EXPECT_EQ(sent.outcome.SizeLimit, row.wantSize ? 50u : 0u);
        EXPECT_EQ(sent.outcome.MailSize > 50, row.wantSize);
        EXPECT_EQ(sent.outcome.PermanentByOffer, row.wantSize);
        EXPECT_EQ(sent.outcome.NeedsSmtpUtf8, row.wantUtf8);
    }
}

// The size of the first SIZE= parameter of a MAIL FROM line; 0 when it has none.
uint64_t SizeParameter(const std::string& line) {
    const size_t at = line.find(" SIZE=");
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + 6));
}

// An attachment past 4 GiB, and a mail past it, are counted with 64-bit sizes on every processor
// (a 32-bit one among them): the limit refuses the mail before MAIL FROM with its exact size, and
// without a limit MAIL FROM declares that size. A sparse file, never read: its base64 text is
// counted from its size, and the server refuses MAIL FROM, so none of it is sent.
TEST(Extensions, AttachmentPast4GiBIsCountedWhole) {
    constexpr uint64_t kSmall = 1000;
    // 1026 bytes more are 19 more base64 lines of 72 characters and CR LF.
    constexpr uint64_t kLines = 5'000'000;
    constexpr uint64_t kLarge = kSmall + kLines * 1026;
    static_assert(kLarge > (uint64_t{1} << 32));
    ScratchRoot root;
    const std::string file = root.write(kAttachment, "");
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(kSmall)), 0);
    const MAIL_CONTENT mail = TestMail({.attachment = kAttachment, .type = 1});
    const Sent small = SendTo(root, Offering("250 SIZE\r\n"), "", mail);
    ASSERT_EQ(small.outcome.Status, MAILSTAT_SENT) << small.lines;
    const uint64_t smallSize = SizeParameter(MailFromLine(small.got));
    ASSERT_EQ(smallSize, UnstuffedSize(small.got.mails.at(0)));
    const uint64_t want = smallSize + kLines * 19 * 74;

    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(kLarge)), 0);
    const Action tooLarge = Reply("552 5.3.4 Message size exceeds fixed limit\r\n");
    struct Row {
        const char* what;
        std::string extensions;
        bool limited;
    } const rows[] = {
        {"a limit: refused before MAIL FROM", "250 SIZE 1000000\r\n", true},
        {"no limit: declared on MAIL FROM", "250 SIZE\r\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Sent sent =
            SendTo(root,
                   HappyDialogue(
                       {.ehlo = Reply("250-scripted.test\r\n" + row.extensions), .mail = tooLarge}),
                   "", mail);
        EXPECT_EQ(sent.outcome.Status, MAILSTAT_MAILFROM_REJECTED) << sent.lines;
        EXPECT_TRUE(sent.got.mails.empty());
        if (row.limited) {
            EXPECT_EQ(MailFromLine(sent.got), "");
            EXPECT_EQ(sent.outcome.MailSize, want);
            EXPECT_TRUE(Contains(sent.lines, "The mail is " + std::to_string(want) +
                                                 " bytes, more than the 1000000 bytes"));
        } else {
            EXPECT_EQ(SizeParameter(MailFromLine(sent.got)), want) << MailFromLine(sent.got);
        }
    }
}

// The limit is the largest mail the server takes (RFC 1870, 4): a mail of exactly that size goes,
// one byte more is refused before MAIL FROM. The mail's size is learnt from a first refusal.
TEST(Extensions, MailAtTheSizeLimitGoesAndOneByteMoreDoesNot) {
    ScratchRoot root;
    const MAIL_CONTENT mail = TestMail();
    const uint64_t size = SendTo(root, Offering("250 SIZE 1\r\n"), "", mail).outcome.MailSize;
    ASSERT_GT(size, 1u);
    for (const uint64_t limit : {size, size - 1}) {
        SCOPED_TRACE(limit);
        const Sent sent =
            SendTo(root, Offering("250 SIZE " + std::to_string(limit) + "\r\n"), "", mail);
        const bool fits = limit == size;
        EXPECT_EQ(sent.outcome.Status, fits ? MAILSTAT_SENT : MAILSTAT_MAILFROM_REJECTED)
            << sent.lines;
        EXPECT_EQ(sent.got.mails.size(), fits ? 1u : 0u);
        if (fits) {
            EXPECT_EQ(MailFromLine(sent.got), "MAIL FROM:<" + std::string(mail.Sender) +
                                                  "> SIZE=" + std::to_string(size) + "\r\n");
            ASSERT_EQ(sent.got.mails.size(), 1u);
            EXPECT_EQ(UnstuffedSize(sent.got.mails[0]), size);
        } else {
            EXPECT_EQ(sent.outcome.MailSize, size);
        }
    }
}

// A stored mail over the limit goes, as after the server's permanent refusal; one that this server
// cannot take for its address stays for a server that can.
TEST(Extensions, StoredMailFollowsTheFateOfItsRefusal) {
    // Both sends fail, so the return value is the same for the two rows and only the presence of
    // the file afterwards tells them apart.
    struct Row {
        const char* what;
        std::string extensions;
        const char* recipient;
        bool wantKept;
    } const rows[] = {
        {"over the SIZE limit: deleted", "250 SIZE 50\r\n", "to@x.test", false},
        {"an address that needs SMTPUTF8: kept", "250 SIZE\r\n", "t\xc3\xb6@x.test", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TraceAsWritten();
        ScratchRoot root;
        ScriptedServer server(Offering(row.extensions));
        root.write(kIni, Settings(server.address(), ""));
        root.write("\\PermStore\\v5Log.ini", "[SMTP]\nLOG=false\n");
        // Puts a first file into the queue folder, so the folder is there before the mail is
        // written into it.
        root.write("\\queue\\.keep", "");
        const char16_t* file = u"\\queue\\1.mail";
        // The function takes a non-const unsigned short*, which has the width of char16_t on this
        // platform. The name is a string literal, so it may only be read through this pointer.
        auto* name = reinterpret_cast<unsigned short*>(const_cast<char16_t*>(file));
        // Composes the stored mail with the library's own writer, so the test depends on no file
        // format. Without the file the send would fail for another reason, hence the assertion.
        ASSERT_TRUE(SMTP_WriteMailFile(name, kIni, "from@x.test", row.recipient, "S", "Body",
                                       nullptr, nullptr, 0));
        MailOutcome outcome;
        TraceCapture trace;
        EXPECT_FALSE(SendStoredMail(file, false, &outcome));
        EXPECT_EQ(root.exists("\\queue\\1.mail"), row.wantKept);
    }
}

// ---- logins with a bearer token ----------------------------------------------------------------

// A dialogue whose EHLO offers `auth` and whose login takes `login`, then accepts the mail.
Script LoginDialogue(const std::string& auth, const std::vector<Action>& login) {
    // The replies are used up in order, so `login` needs one action for each line that the client
    // sends while logging in: one for an accepted token, two for a refused one, whose challenge is
    // answered by a further line. One too few or too many would shift every later reply. The tail
    // fits a mail with one recipient.
    Script script{Reply("220 scripted.test ESMTP\r\n"),
                  Reply("250-scripted.test\r\n250 AUTH " + auth + "\r\n")};
    script.insert(script.end(), login.begin(), login.end());
    for (const char* reply : {"250 2.1.0 Ok\r\n", "250 2.1.5 Ok\r\n", "354 go ahead\r\n",
                              "250 2.0.0 queued\r\n", "221 2.0.0 Bye\r\n"})
        script.push_back(Reply(reply));
    return script;
}

// The lines of the login: after EHLO, before MAIL FROM.
std::vector<std::string> LoginLines(const ServerConnection& got) {
    // Starts at 1 to pass over EHLO. When no MAIL FROM came, as after a failed login, it runs to
    // the last line, so anything that the client sent after the failure would turn up in the
    // comparison.
    std::vector<std::string> lines;
    for (size_t i = 1; i < got.lines.size() && !got.lines[i].starts_with("MAIL FROM:"); ++i)
        lines.push_back(got.lines[i]);
    return lines;
}

// A login line "AUTH MECHANISM BASE64" with its base64 decoded: "AUTH MECHANISM <decoded>".
std::string Decoded(const std::string& line) {
    // "AUTH " is 5 characters, so a last blank at 5 or before means a line without an initial
    // response, such as "AUTH LOGIN", which is returned unchanged. Otherwise the length leaves out
    // the blank and the "\r\n": in "AUTH PLAIN AGFubgBwdw==\r\n" the blank is at 10 and the line
    // has 25 bytes, so 25 - 10 - 3 = 12 characters are decoded.
    const size_t blank = line.rfind(' ');
    if (!line.starts_with("AUTH ") || blank <= 5 || !line.ends_with("\r\n"))
        return line;
    return line.substr(0, blank) + " <" +
           Decode(std::string_view(line).substr(blank + 1, line.size() - blank - 3)) + ">";
}

// The server sends this as base64 in its 334 reply, while the tests look for it in plain text, so
// a match shows that the library decoded the challenge before reporting it.
const std::string kJson = R"({"status":"401","schemes":"bearer","scope":"https://mail.test/"})";

TEST(BearerToken, LoginsAndRefusals) {
    const Action ok = Reply("235 2.7.0 Accepted\r\n");
    const Action challenge = Reply("334 " + Base64(kJson) + "\r\n");
    const Action refused = Reply("535 5.7.8 Username and Password not accepted\r\n");
    const std::string token = "ya29.a0Af-H_~+/tok=";
    struct Row {
        const char* what;
        std::string settings;
        std::string offered;
        std::vector<Action> login{};
        // What the client sent after EHLO, initial responses decoded; "{host}" is the server's.
        std::vector<std::string> wantLines;
        int32_t wantStatus = MAILSTAT_SENT;
        std::string wantLine = "";
        bool tokenFile = true; // TOKEN_FILE names the token's file
    } const rows[] = {
        {.what = "XOAUTH2 accepted",
         .settings = "AUTH=XOAUTH2\nUSER=ann@x.test\n",
         .offered = "LOGIN XOAUTH2",
         .login = {ok},
         .wantLines = {"AUTH XOAUTH2 <user=ann@x.test\x01"
                       "auth=Bearer " +
                       token + "\x01\x01>"}},
        {.what = "OAUTHBEARER accepted: ',' and '=' of the user escaped",
         .settings = "AUTH=OAUTHBEARER\nUSER=a,b=c\n",
         .offered = "OAUTHBEARER",
         .login = {ok},
         .wantLines = {"AUTH OAUTHBEARER <n,a=a=2Cb=3Dc,\x01host={host}\x01port=2525\x01"
                       "auth=Bearer " +
                       token + "\x01\x01>"}},
        {.what = "XOAUTH2 refused: the challenge answered with an empty line",
         .settings = "AUTH=XOAUTH2\nUSER=ann@x.test\n",
         .offered = "XOAUTH2",
         .login = {challenge, refused},
         .wantLines = {"AUTH XOAUTH2 <user=ann@x.test\x01"
                       "auth=Bearer " +
                           token + "\x01\x01>",
                       "\r\n", "QUIT\r\n"}, // the server waits for a command: QUIT
         .wantStatus = MAILSTAT_LOGON_FAILED,
         .wantLine = "SMTP_Logon(): Error: The server refused the XOAUTH2 token: " + kJson +
                     "\nSMTP_Logon(): Error: SMTP server response != SMTP_OK!\n"},
        {.what = "OAUTHBEARER refused: the challenge answered with ^A",
         .settings = "AUTH=OAUTHBEARER\nUSER=ann\n",
         .offered = "OAUTHBEARER",
         .login = {challenge, refused},
         .wantLines = {"AUTH OAUTHBEARER <n,a=ann,\x01host={host}\x01port=2525\x01"
                       "auth=Bearer " +
                           token + "\x01\x01>",
                       "AQ==\r\n", "QUIT\r\n"},
         .wantStatus = MAILSTAT_LOGON_FAILED,
         .wantLine = "The server refused the OAUTHBEARER token: " + kJson},
        {.what = "auto, a token and a password: OAUTHBEARER first",
         .settings = "AUTH=auto\nUSER=ann\nPASSWORD=pw\n",
         .offered = "PLAIN LOGIN XOAUTH2 OAUTHBEARER",
         .login = {ok},
         .wantLines = {"AUTH OAUTHBEARER <n,a=ann,\x01host={host}\x01port=2525\x01"
                       "auth=Bearer " +
                       token + "\x01\x01>"}},
        {.what = "auto, a token: XOAUTH2 when OAUTHBEARER is not offered",
         .settings = "AUTH=auto\nUSER=ann\n",
         .offered = "PLAIN LOGIN XOAUTH2",
         .login = {ok},
         .wantLines = {"AUTH XOAUTH2 <user=ann\x01"
                       "auth=Bearer " +
                       token + "\x01\x01>"}},
        {.what = "auto, a password only: PLAIN before LOGIN, the token mechanisms passed over",
         .settings = "AUTH=auto\nUSER=ann\nPASSWORD=pw\n",
         .offered = "LOGIN XOAUTH2 PLAIN",
         .login = {ok},
         .wantLines = {"AUTH PLAIN <\0ann\0pw>"s},
         .tokenFile = false},
        {.what = "auto, a token that no offered mechanism takes: no login",
         .settings = "AUTH=auto\nUSER=ann\n",
         .offered = "LOGIN PLAIN",
         .wantLines = {"QUIT\r\n"}, // no login: the server waits for a command
         .wantStatus = MAILSTAT_LOGON_FAILED,
         .wantLine = "SMTP_Logon(): Error: AUTH=auto: the server offers no login mechanism that "
                     "the settings can serve (TOKEN_FILE: OAUTHBEARER or XOAUTH2)!\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchRoot root;
        root.write(kToken, token + "\n"); // as a program that renews it writes it
        const std::string settings =
            row.settings + (row.tokenFile ? "TOKEN_FILE=" + std::string(kToken) + "\n" : "");
        const Sent sent = SendTo(root, LoginDialogue(row.offered, row.login), settings, TestMail());
        EXPECT_EQ(sent.outcome.Status, row.wantStatus) << sent.lines;
        std::vector<std::string> got;
        for (const std::string& line : LoginLines(sent.got))
            got.push_back(line.starts_with("AUTH ") ? Decoded(line) : line);
        std::vector<std::string> want;
        for (std::string line : row.wantLines) {
            if (const size_t at = line.find("{host}"); at != std::string::npos)
                line.replace(at, 6, sent.address);
            want.push_back(line);
        }
        EXPECT_EQ(got, want);
        if (row.wantStatus == MAILSTAT_SENT) {
            EXPECT_EQ(sent.lines, "");
            EXPECT_EQ(sent.got.mails.size(), 1u);
        } else {
            EXPECT_TRUE(Contains(sent.lines, row.wantLine));
            EXPECT_EQ(MailFromLine(sent.got), "");
        }
        const bool refused = row.login.size() == 2;
        EXPECT_EQ(std::string(sent.outcome.TokenRefusal), refused ? kJson : "");
        if (refused) {
            EXPECT_EQ(std::string(sent.outcome.Enhanced), "5.7.8");
        }
    }
}

// A login that the client itself refuses to send (a credential that does not fit its line, a user
// that would forge a field of the token message) fails the logon before any AUTH line; the
// server waits for a command and gets QUIT.
TEST(Login, RefusedByTheClientEndsWithQuit) {
    const struct {
        const char* what;
        std::string settings;
        const char* offered;
        const char* wantLine;
    } rows[] = {
        {"a password of 190 bytes", "USER=ann\nPASSWORD=" + std::string(190, 'p') + "\n", "LOGIN",
         "SMTP_Logon(): Error: PASSWORD is too long to send on one line!\n"},
        {"a user with ^A for XOAUTH2",
         "AUTH=XOAUTH2\nUSER=a\x01"
         "b\nTOKEN_FILE=" +
             std::string(kToken) + "\n",
         "XOAUTH2", "SMTP_Logon(): Error: USER holds a control byte; no XOAUTH2 login is sent!\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchRoot root;
        root.write(kToken, "ya29.token\n");
        const Sent sent = SendTo(root, LoginDialogue(row.offered, {}), row.settings, TestMail());
        EXPECT_EQ(sent.outcome.Status, MAILSTAT_LOGON_FAILED);
        EXPECT_TRUE(Contains(sent.lines, row.wantLine)) << sent.lines;
        EXPECT_EQ(LoginLines(sent.got), std::vector<std::string>{"QUIT\r\n"});
    }
}

// A token file that holds no usable token fails the logon before any AUTH line, with a line that
// names the file; the token's blanks and line ends around it are dropped.
TEST(BearerToken, TokenFileProblems) {
    struct Row {
        const char* what;
        std::string content{};
        bool folder = false;
        bool absent = false;
        bool link = false; // a symbolic link to a file that holds a token
        std::string wantLine;
        std::string wantProblem = {}; // the cause in words, in the outcome
    } const rows[] = {
        {.what = "missing",
         .absent = true,
         .wantLine = "SMTP_Logon(): Error: Could not open TOKEN_FILE '\\PermStore\\token' "
                     "(Error code = 0x00000002)!\n",
         .wantProblem = "cannot open TOKEN_FILE \\PermStore\\token (no such file)"},
        {.what = "a folder",
         .folder = true,
         .wantLine = "SMTP_Logon(): Error: Could not open TOKEN_FILE '\\PermStore\\token'",
         .wantProblem = "cannot open TOKEN_FILE \\PermStore\\token (permission denied, or it is "
                        "no regular file)"},
        {.what = "a symbolic link",
         .link = true,
         .wantLine = "SMTP_Logon(): Error: TOKEN_FILE '\\PermStore\\token' is a symbolic link, "
                     "which is not followed!\n",
         .wantProblem = "TOKEN_FILE \\PermStore\\token is a symbolic link, which is not followed"},
        {.what = "empty",
         .content = "",
         .wantLine = "SMTP_Logon(): Error: TOKEN_FILE '\\PermStore\\token' holds no token",
         .wantProblem = "TOKEN_FILE \\PermStore\\token holds no token (it is empty, or holds a "
                        "blank or a byte that no token holds)"},
        {.what = "blanks only", .content = " \r\n\t\n", .wantLine = "holds no token"},
        {.what = "a blank inside", .content = "abc def\n", .wantLine = "holds no token"},
        {.what = "a control byte inside",
         .content = "abc\x01"
                    "def",
         .wantLine = "holds no token"},
        {.what = "one byte more than the bound",
         .content = std::string(6145, 'a'),
         .wantLine = "SMTP_Logon(): Error: TOKEN_FILE '\\PermStore\\token' holds more than 6144 "
                     "bytes!\n",
         .wantProblem = "TOKEN_FILE \\PermStore\\token holds more than 6144 bytes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchRoot root;
        if (row.folder) {
            std::filesystem::create_directories(root.host(kToken));
        } else if (row.link) {
            root.write("\\PermStore\\other", "another-users-token");
            std::filesystem::create_symlink(root.host("\\PermStore\\other"), root.host(kToken));
        } else if (!row.absent) {
            root.write(kToken, row.content);
        }
        const Sent sent =
            SendTo(root, LoginDialogue("XOAUTH2", {}),
                   "AUTH=XOAUTH2\nUSER=ann\nTOKEN_FILE=" + std::string(kToken) + "\n", TestMail());
        EXPECT_EQ(sent.outcome.Status, MAILSTAT_LOGON_FAILED);
        EXPECT_TRUE(Contains(sent.lines, row.wantLine));
        if (!row.wantProblem.empty()) {
            EXPECT_EQ(sent.outcome.LogonProblem, row.wantProblem);
        }
        // No AUTH line; the server, which waits for a command, gets QUIT.
        EXPECT_EQ(LoginLines(sent.got), std::vector<std::string>{"QUIT\r\n"});
    }
    // The bound itself is a token.
    ScratchRoot root;
    root.write(kToken, " " + std::string(6142, 'a') + "\n");
    const Sent sent =
        SendTo(root, LoginDialogue("XOAUTH2", {Reply("235 2.7.0 ok\r\n")}),
               "AUTH=XOAUTH2\nUSER=ann\nTOKEN_FILE=" + std::string(kToken) + "\n", TestMail());
    EXPECT_EQ(sent.outcome.Status, MAILSTAT_SENT) << sent.lines;
}

// Another program renews the token: each mail reads the file anew.
TEST(BearerToken, TokenIsReadAtEveryMail) {
    TraceAsWritten();
    ScratchRoot root;
    // One server takes both mails and plays its script from the start for each connection. The
    // settings are written once too, so the token's file is the only thing that changes between
    // the sends.
    ScriptedServer server(LoginDialogue("XOAUTH2", {Reply("235 2.7.0 ok\r\n")}));
    root.write(kIni, Settings(server.address(),
                              "AUTH=XOAUTH2\nUSER=ann\nTOKEN_FILE=" + std::string(kToken) + "\n"));
    root.write("\\PermStore\\v5Log.ini", "[SMTP]\nLOG=false\n");
    for (const char* token : {"first-token", "second-token"}) {
        root.write(kToken, token);
        MAIL_CONTENT mail = TestMail({.settings = kIni});
        TraceCapture trace;
        EXPECT_TRUE(SMTP_SendMail(&mail)) << trace.stderrText();
    }
    // Connection 0 belongs to the first mail and 1 to the second. at(0) throws when a connection
    // had no login line, where [] would read past the end.
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(Decoded(LoginLines(server.connection(i)).at(0)),
                  "AUTH XOAUTH2 <user=ann\x01"
                  "auth=Bearer "s +
                      (i == 0 ? "first" : "second") + "-token\x01\x01>");
}

// The token, kept here only masked so that the test's own memory does not hold it: no trace
// line, no file but its own, and no byte of this process's writable memory holds it after a
// login, accepted or refused.
constexpr unsigned char kMask = 0x5A;

// Whether `bytes` hold the masked text.
bool HoldsMasked(std::string_view bytes, const std::string& masked) {
    // std::search passes the byte of the searched text first and the masked one second. Each
    // masked byte is undone on its own, so the plain token is never put together in a buffer that
    // the memory scan could then find. 'T' is 0x54 and is kept as 0x0E; 0x0E ^ 0x5A gives 0x54
    // again.
    const auto same = [](char byte, char m) {
        return static_cast<unsigned char>(byte) == (static_cast<unsigned char>(m) ^ kMask);
    };
    return std::search(bytes.begin(), bytes.end(), masked.begin(), masked.end(), same) !=
           bytes.end();
}

// Every readable and writable mapping of this process (those of at most 1 GiB: a sanitizer's
// shadow is larger and holds no data of the program's), read through /proc/self/mem.
bool MemoryHoldsMasked(const std::string& masked) {
    // The kernel lists one mapping per line, with its address range first and then permissions
    // such as "rw-p". An address serves directly as the offset in /proc/self/mem, so the scan
    // needs no pointers into foreign memory, and a page that cannot be read gives an error from
    // pread instead of a crash.
    std::ifstream maps("/proc/self/maps");
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0)
        return false;
    bool found = false;
    std::string chunk(size_t{1} << 20, '\0');
    for (std::string line; !found && std::getline(maps, line);) {
        unsigned long long start = 0, end = 0;
        // Room for the four permission characters and the terminating NUL that "%4s" writes.
        char perms[8] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, perms) != 3 ||
            perms[0] != 'r' || perms[1] != 'w' || end - start > (1ull << 30))
            continue;
        // Pieces that overlap by the token's length, so a token across two is found.
        for (unsigned long long at = start; !found && at < end;) {
            const size_t want =
                static_cast<size_t>(std::min<unsigned long long>(chunk.size(), end - at));
            const ssize_t got = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
            // A range that cannot be read ends the scan of this mapping; the loop goes on with the
            // next one.
            if (got <= 0)
                break;
            found = HoldsMasked(std::string_view(chunk.data(), static_cast<size_t>(got)), masked);
            // With the 29-byte token a full piece of 1048576 bytes moves on by 1048547. A piece no
            // longer than the token moves on by its whole length, or the step would be zero and
            // the loop would not end: 100 bytes left are read as 100, then as the last 29, and
            // then the mapping is done.
            at += static_cast<unsigned long long>(got) > masked.size()
                      ? static_cast<unsigned long long>(got) - masked.size()
                      : static_cast<unsigned long long>(got);
        }
    }
    // The chunk holds copies of other memory. Left as they were, they could be found by a later
    // scan after the buffer is freed, even if their source had been wiped by then.
    std::fill(chunk.begin(), chunk.end(), '\0');
    ::close(mem);
    return found;
}

// Writes the unmasked token into `path` from a buffer that is wiped at once.
void WriteToken(const std::string& path, const std::string& masked) {
    // `masked` must not be longer than this buffer. The array and the plain POSIX calls take the
    // place of a string and a stream, whose own buffers would keep a copy of the token that
    // nothing here could wipe.
    char bytes[64];
    for (size_t i = 0; i < masked.size(); ++i)
        bytes[i] = static_cast<char>(static_cast<unsigned char>(masked[i]) ^ kMask);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes, masked.size()), static_cast<ssize_t>(masked.size()));
    ::close(fd);
    // Writing through a volatile pointer keeps the compiler from dropping the loop as stores to a
    // buffer that nobody reads again.
    volatile char* wipe = bytes;
    for (size_t i = 0; i < sizeof bytes; ++i)
        wipe[i] = 0;
}

// Covers both mechanisms, each accepted and refused, because a refusal takes another path: the
// challenge is decoded and traced, and a second line is sent.
TEST(BearerToken, TokenInNoTraceFileOrMemory) {
    // The string is a writable copy and is masked in place by the next loop. The literal itself
    // stays in read-only data, which the scan passes over because it takes only mappings that are
    // both readable and writable.
    std::string masked = "TOKEN-7f3a9c0e51d24b88-SECRET";
    for (char& c : masked)
        c = static_cast<char>(static_cast<unsigned char>(c) ^ kMask);
    const Action challenge = Reply("334 " + Base64(kJson) + "\r\n");
    for (const char* mechanism : {"XOAUTH2", "OAUTHBEARER"}) {
        for (const bool accepted : {true, false}) {
            SCOPED_TRACE(std::string(mechanism) + (accepted ? " accepted" : " refused"));
            TraceAsWritten(ZONE_DEFAULT | ZONE_ERROR);
            ScratchRoot root;
            // WriteToken opens the file with ::open, which creates no folders, so the token's
            // folder has to be there already.
            root.write("\\PermStore\\.keep", "");
            WriteToken(root.host(kToken), masked);
            ScriptedServer server(LoginDialogue(
                mechanism, accepted ? std::vector<Action>{Reply("235 ok\r\n")}
                                    : std::vector<Action>{challenge, Reply("535 5.7.8 no\r\n")}));
            root.write(kIni,
                       Settings(server.address(),
                                "AUTH="s + mechanism + "\nUSER=ann\nTOKEN_FILE=" + kToken + "\n"));
            // Logging is on here, unlike in the other tests, so that what the library logs is
            // among the output and files searched for the token.
            root.write("\\PermStore\\v5Log.ini", "[SMTP]\nLOG=true\n");
            MAIL_CONTENT mail = TestMail({.settings = kIni});
            std::string trace;
            {
                // The capture ends with this block, so its texts are copied out first and the
                // checks below run on the copy.
                TraceCapture capture(true);
                EXPECT_EQ(SMTP_SendMail(&mail), accepted);
                trace = capture.stderrText() + capture.stdoutText();
            }
            // Proves that the trace reached the login at all; an empty trace would pass the next
            // check without showing anything.
            EXPECT_TRUE(Contains(trace, accepted ? "SMTP_Logon" : "refused the"));
            EXPECT_FALSE(HoldsMasked(trace, masked));
            for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
                // The token's own file is the one place where the plain text belongs. Every other
                // regular file under the root is read as binary, so no conversion can hide a
                // match.
                if (!entry.is_regular_file() || entry.path() == root.host(kToken))
                    continue;
                std::ifstream in(entry.path(), std::ios::binary);
                const std::string content((std::istreambuf_iterator<char>(in)), {});
                EXPECT_FALSE(HoldsMasked(content, masked)) << entry.path();
            }
            // Runs while the mail, the server and the trace are still alive, so what they hold is
            // searched too. The search is for the plain bytes, so the base64 of the AUTH line is
            // no match. Calling Decoded() in this test would put the plain token into memory and
            // make this check fail.
            EXPECT_FALSE(MemoryHoldsMasked(masked));
        }
    }
}

// ---- whole mails through a real server
// ---------------------------------------------------------

struct RealSent {
    int32_t status = -1;
    std::string lines;
};

// The server is passed in and not made here, so one server can take several mails. The mail is a
// copy, so the status is read from it and handed back; the caller's own MAIL_CONTENT does not
// receive it.
RealSent SendToReal(ScratchRoot& root, const RealServer& server, const std::string& extra,
                    MAIL_CONTENT mail) {
    TraceAsWritten();
    root.write(kIni, Settings(server.address(), extra));
    root.write("\\PermStore\\v5Log.ini", "[SMTP]\nLOG=false\n");
    mail.SettingsFileName = kIni;
    TraceCapture trace;
    SMTP_SendMail(&mail);
    return {mail.Status, SendLines(trace.stderrText())};
}

// Compares the whole option, so a parameter with a value has to be given with it, as in
// "BODY=8BITMIME".
bool HasOption(const ReceivedMail& mail, const std::string& option) {
    return std::find(mail.options.begin(), mail.options.end(), option) != mail.options.end();
}

// The SIZE a mail declared, or 0.
size_t DeclaredSize(const ReceivedMail& mail) {
    for (const std::string& option : mail.options)
        if (option.starts_with("SIZE="))
            return std::stoul(option.substr(5));
    return 0;
}

// 8-bit texts arrive declared 8bit with BODY=8BITMIME and read back equal; the declared size is
// the size of what arrived.
TEST(RealServerExtensions, EightBitTextArrivesAsItWasWritten) {
    // The literals are split before 'e' and 'C', both hex digits. The text mixes characters of two
    // UTF-8 bytes here with the three-byte euro sign in the attachment.
    const std::string body = "Gr\xc3\xbc\xc3\x9f"
                             "e aus Pumpe 7: 20 \xc2\xb0"
                             "C, \xc2\xbd voll";
    const std::string text = "Z\xc3\xa4hler\n1\xe2\x82\xac\n";
    RealServer server;
    ASSERT_TRUE(server.ready());
    ScratchRoot root;
    root.write(kAttachment, text);
    // The mails hold pointers into `body`, which therefore has to live until both are sent.
    MAIL_CONTENT plain = TestMail({.body = body.c_str()});
    MAIL_CONTENT multipart = TestMail({.body = body.c_str(), .attachment = kAttachment, .type = 0});
    for (MAIL_CONTENT* mail : {&plain, &multipart})
        EXPECT_EQ(SendToReal(root, server, "CHARSET=UTF-8\n", *mail).status, MAILSTAT_SENT);
    const std::vector<ReceivedMail> got = server.messages(2);
    ASSERT_EQ(got.size(), 2u);
    for (const ReceivedMail& mail : got) {
        EXPECT_TRUE(HasOption(mail, "BODY=8BITMIME"));
        const size_t declared = DeclaredSize(mail);
        // The two sizes may differ by one line end of 2 bytes in either direction. Adding 2 to the
        // declared size, instead of subtracting it from the other, keeps the unsigned numbers from
        // wrapping. A mail without a SIZE option gives 0 and fails the second check.
        EXPECT_LE(declared, mail.raw.size() + 2);
        EXPECT_GE(declared + 2, mail.raw.size());
    }
    EXPECT_TRUE(Contains(ParseMail(got[0].path), "part 0 text/plain filename=- encoding=8bit"));
    // The plain mail's body is compared exactly, with the line ends that follow it. In the
    // multipart mail the body is looked for inside the HTML part, which holds more than the body.
    EXPECT_EQ(MailPart(got[0].path, 0), body + "\r\n\r\n");
    const std::string summary = ParseMail(got[1].path);
    EXPECT_TRUE(Contains(summary, "part 1 text/html filename=- encoding=8bit"));
    EXPECT_TRUE(Contains(summary, "part 2 text/plain filename=part.bin encoding=8bit"));
    EXPECT_TRUE(Contains(MailPart(got[1].path, 1), body));
    // The file's bare LF line ends arrive as CRLF, while the UTF-8 bytes stay as they were.
    EXPECT_EQ(MailPart(got[1].path, 2), "Z\xc3\xa4hler\r\n1\xe2\x82\xac\r\n");
}

TEST(RealServerExtensions, MailOverTheLimitIsRefusedWithNothingSent) {
    RealServer server({.sizeLimit = 4096});
    ASSERT_TRUE(server.ready());
    ScratchRoot root;
    // 10000 bytes become 3334 groups of four, 13336 characters of base64, far over the limit of
    // 4096. The 1000 bytes further down become 1336 and leave room for the header lines.
    root.write(kAttachment, std::string(10000, '\x42'));
    const RealSent sent =
        SendToReal(root, server, "", TestMail({.attachment = kAttachment, .type = 1}));
    EXPECT_EQ(sent.status, MAILSTAT_MAILFROM_REJECTED);
    EXPECT_TRUE(Contains(sent.lines, "more than the 4096 bytes that the server takes (SIZE)"));
    EXPECT_TRUE(server.messages(0).empty());
    // A mail within the limit still goes, with its size declared.
    root.write(kAttachment, std::string(1000, '\x42'));
    EXPECT_EQ(SendToReal(root, server, "", TestMail({.attachment = kAttachment, .type = 1})).status,
              MAILSTAT_SENT);
    // Counts all the mails the server has taken, so it also shows again that nothing of the first
    // one got through.
    ASSERT_EQ(server.messages(1).size(), 1u);
}

TEST(RealServerExtensions, NonAsciiAddressGoesOnlyWithSmtpUtf8) {
    const std::string to = "j\xc3\xb6rg@example.test";
    for (const bool offered : {true, false}) {
        SCOPED_TRACE(offered ? "SMTPUTF8 offered" : "SMTPUTF8 not offered");
        // The offer is fixed when the server is made, so each case gets a server of its own.
        RealServer server({.smtpUtf8 = offered});
        ASSERT_TRUE(server.ready());
        ScratchRoot root;
        const RealSent sent = SendToReal(root, server, "", TestMail({.recipient = to.c_str()}));
        EXPECT_EQ(sent.status, offered ? MAILSTAT_SENT : MAILSTAT_MAILFROM_SEND_FAILED);
        const std::vector<ReceivedMail> got = server.messages(offered ? 1 : 0);
        ASSERT_EQ(got.size(), offered ? 1u : 0u) << sent.lines;
        if (offered) {
            // The recipient has to arrive as the same UTF-8 bytes, neither encoded nor replaced.
            EXPECT_EQ(got[0].to, std::vector<std::string>{to});
            EXPECT_TRUE(HasOption(got[0], "SMTPUTF8"));
        } else {
            EXPECT_TRUE(Contains(sent.lines, "does not offer SMTPUTF8"));
        }
    }
}

// The server's authenticator checks the exact initial response of each mechanism; a wrong token
// gets the error challenge, which the client answers as its mechanism asks.
TEST(RealServerBearerToken, LoginsAcceptedAndRefused) {
    // The server knows this one token, so the stale ones in the rows are refused by its own check
    // and not by a script.
    RealServer server({.token = "ya29.good-token"});
    ASSERT_TRUE(server.ready());
    struct Row {
        const char* mechanism;
        const char* token;
        int32_t wantStatus;
    } const rows[] = {
        {"XOAUTH2", "ya29.good-token", MAILSTAT_SENT},
        {"OAUTHBEARER", "ya29.good-token", MAILSTAT_SENT},
        {"XOAUTH2", "ya29.stale-token", MAILSTAT_LOGON_FAILED},
        {"OAUTHBEARER", "ya29.stale-token", MAILSTAT_LOGON_FAILED},
    };
    ScratchRoot root;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.mechanism) + " " + row.token);
        root.write(kToken, row.token);
        const RealSent sent = SendToReal(
            root, server, "AUTH="s + row.mechanism + "\nUSER=user\nTOKEN_FILE=" + kToken + "\n",
            TestMail());
        EXPECT_EQ(sent.status, row.wantStatus) << sent.lines << server.log();
        if (row.wantStatus != MAILSTAT_SENT) {
            EXPECT_TRUE(Contains(sent.lines, "token: {\"status\": \"invalid_token\""));
        }
    }
    // Two of the four rows are accepted, one for each mechanism, so two mails are expected, each
    // with the user that logged in.
    const std::vector<ReceivedMail> got = server.messages(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].login, "user");
    EXPECT_EQ(got[1].login, "user");
    // The answers to the two challenges, decoded, in the order of the refused rows: XOAUTH2 sends
    // an empty line and OAUTHBEARER a single ^A. Moving those rows changes this list.
    EXPECT_EQ(server.authAnswers(), (std::vector<std::string>{"", "\x01"}));
}

} // namespace
