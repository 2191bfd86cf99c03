// A message handed in whole: the addresses of its address fields, and the message as it is
// stored (Bcc gone, fields added, line ends CR LF, a lone dot), fed in pieces of every size.
#include "message/address_list.h"
#include "message/submission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace {

// The outcome of one Parse call. Nothing here clears addresses when the list is refused, so the
// refusal test relies on ok and problem alone.
struct Parsed {
    bool ok;
    std::vector<std::string> addresses;
    std::string problem;
};

Parsed Parse(std::string_view value) {
    Parsed parsed{};
    char problem[ADDRESS_PROBLEM_SIZE];
    // The callback has no captures, so it reaches the vector through the context pointer, which
    // must be the std::vector<std::string> the cast names. It copies the address into a string of
    // its own and returns true to accept it.
    parsed.ok = ParseAddressList(
        value,
        [](void* context, std::string_view address) {
            static_cast<std::vector<std::string>*>(context)->emplace_back(address);
            return true;
        },
        &parsed.addresses, problem);
    // The buffer is copied on success as well as on refusal, so ParseAddressList has to leave a
    // terminated text in it either way.
    parsed.problem = problem;
    return parsed;
}

// What counts is the bare address: display names, comments, group names and a source route are
// dropped, while a quoted local part keeps its quotes. A comma inside quotes does not split, so
// "Smith, Ann" is one entry. Empty entries are skipped, so ", , ," yields nothing. An empty value
// or an empty group is a valid list of no addresses, and a name without a domain, such as root, is
// accepted.
TEST(AddressList, TakesTheAddressesOfEveryForm) {
    struct Case {
        const char* value;
        std::vector<std::string> want;
    } const cases[] = {
        {"a@b.test", {"a@b.test"}},
        {" Ann Smith <ann@b.test>, bob@c.test (Bob)", {"ann@b.test", "bob@c.test"}},
        {"\"Smith, Ann\" <ann@b.test>", {"ann@b.test"}},
        {"(comment (nested) \\) ) <a@b.test>", {"a@b.test"}},
        {"\"quoted local\"@b.test", {"\"quoted local\"@b.test"}},
        {"team: a@b.test, Carl <c@d.test>;, e@f.test", {"a@b.test", "c@d.test", "e@f.test"}},
        {"undisclosed-recipients:;", {}},
        {"<@relay.test,@other.test:a@b.test>", {"a@b.test"}},
        {"a@[192.0.2.1], , ,b@c.test", {"a@[192.0.2.1]", "b@c.test"}},
        {"root", {"root"}},
        {"root (Cron Daemon)", {"root"}},
        {"Ann\r\n <ann@b.test>,\r\n\tbob@c.test", {"ann@b.test", "bob@c.test"}},
        {"first . last @ example . test", {"first.last@example.test"}},
        {"J\xC3\xBCrgen <j\xC3\xBC@b.test>", {"j\xC3\xBC@b.test"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        const Parsed parsed = Parse(c.value);
        EXPECT_TRUE(parsed.ok) << c.value << ": " << parsed.problem;
        EXPECT_EQ(parsed.addresses, c.want) << c.value;
    }
}

TEST(AddressList, RefusesWhatIsNoAddressList) {
    const char* const cases[] = {
        "Ann Smith",          // a name without an address
        "<a@b.test",          // unclosed '<'
        "a@b.test c@d.test",  // no comma
        "\"unclosed@b.test",  // unclosed quoted string
        "(unclosed a@b.test", // unclosed comment
        "a@",                 // no domain
        "a..b@c.test",        // an empty part
        "g1: g2: a@b.test;;", // a group in a group
        "team: a@b.test",     // a group without its ';'
        "<>",                 // an empty address
        "a@b.test\x01",       // a control character
    };
    for (const char* value : cases) {
        const Parsed parsed = Parse(value);
        EXPECT_FALSE(parsed.ok) << value;
        // A refusal must also say why: Submit hands such a text on, and a caller has nothing else
        // to show.
        EXPECT_FALSE(parsed.problem.empty()) << value;
    }
    // An address beyond the bound is refused, never cut.
    EXPECT_FALSE(Parse(std::string(600, 'a') + "@b.test").ok);
}

// The submission over a memory sink, its input fed in pieces of `piece` bytes.
struct Submitted {
    bool ok = false;
    std::string stored;
    std::vector<std::string> recipients;
    std::string from, subject, problem;
    bool eightBit = false;
};

// The far end of the sink: Keep appends what is flushed, so bytes is the stored message in order.
// Keep is static to fit a plain function pointer and finds its object through context. It ignores
// the last argument and never reports a failure.
struct Memory {
    std::string bytes;
    static bool Keep(void* context, std::string_view bytes, bool) {
        static_cast<Memory*>(context)->bytes.append(bytes);
        return true;
    }
};

// Runs one whole submission and returns copies of its results. The piece size must be above zero,
// or the feeding loop would not advance. There are two contexts: the sink writes to memory, while
// the recipient callback writes to out.
Submitted Submit(const std::string& input, SubmissionOptions options, size_t piece) {
    Submitted out;
    Memory memory;
    // At 64 bytes the stage is smaller than most of the messages here, so the stored text has to
    // come out right across several flushes.
    char stage[64];
    // With dotStuffing off a leading dot is stored as it came, which is why the tests expect ".x"
    // and not "..x".
    MailSink sink{.stage = stage, .flush = Memory::Keep, .context = &memory, .dotStuffing = false};
    SinkBegin(sink);
    // These 4096 bytes bound the header, and the refusal test goes beyond them with a field of
    // 5,000. Being static, the buffer is shared by successive calls, so two submissions made here
    // must not overlap.
    static char header[4096];
    MessageSubmission s{.options = options,
                        .headerStore = header,
                        .sink = &sink,
                        .recipient =
                            [](void* context, std::string_view address) {
                                static_cast<Submitted*>(context)->recipients.emplace_back(address);
                                return true;
                            },
                        .context = &out};
    BeginSubmission(s);
    bool ok = true;
    // Feeding stops at the first piece that is refused. substr cuts the last piece to what is
    // left: 10 bytes in pieces of 7 go in as 7 and 3.
    for (size_t at = 0; ok && at < input.size(); at += piece)
        ok = SubmissionPut(s, std::string_view(input).substr(at, piece));
    // The order matters: the submission may still have text to pass to the sink, so it ends first.
    // After a failure the later steps are skipped, and stored holds only what had been flushed by
    // then.
    ok = ok && EndSubmission(s) && SinkEnd(sink, "");
    out.ok = ok;
    out.stored = memory.bytes;
    out.from = s.from;
    out.subject = s.subject;
    out.problem = s.problem;
    out.eightBit = s.eightBit;
    return out;
}

// The date is taken from the clock, so only its shape can be checked; the day may have one or two
// digits.
const std::regex ADDED_DATE("Date: [A-Z][a-z]{2}, \\d{1,2} [A-Z][a-z]{2} \\d{4} "
                            "\\d{2}:\\d{2}:\\d{2} [+-]\\d{4}\r\n");
// The part after the @ must be the clientName given in the options, here ctrl.test.
const std::regex ADDED_ID("Message-ID: <[^>@]+@ctrl\\.test>\r\n");

TEST(Submission, StoresTheMessageWithoutBccAndWithWhatItLacks) {
    const std::string input = "From: root (Cron Daemon)\n"
                              "To: Ann <ann@b.test>\n"
                              "Bcc: hidden@b.test,\n"
                              "  other@b.test\n"
                              "Subject: Cron <root@ctrl> run\n"
                              "  parts\n"
                              "\n"
                              ".leading dot\n"
                              "..two dots\n"
                              "8-bit: \xC3\xA4\n"
                              "last line without its end";
    const SubmissionOptions options{
        .recipientsFromHeader = true, .dotEnds = false, .clientName = "ctrl.test"};
    // Pieces of one byte part CR LF pairs, field names and the two bytes of a UTF-8 character. The
    // results must not depend on where the cuts fall.
    for (const size_t piece : {size_t{1}, size_t{2}, size_t{7}, input.size()}) {
        const Submitted got = Submit(input, options, piece);
        ASSERT_TRUE(got.ok) << got.problem;
        EXPECT_EQ(got.recipients,
                  (std::vector<std::string>{"ann@b.test", "hidden@b.test", "other@b.test"}));
        EXPECT_EQ(got.from, "root");
        // The line end and the two blanks of the folded line become a single space.
        EXPECT_EQ(got.subject, "Cron <root@ctrl> run parts");
        EXPECT_TRUE(got.eightBit);
        // Adding 2 keeps the CR LF of the last header line, which the patterns need if an added
        // field stands last.
        const std::string header = got.stored.substr(0, got.stored.find("\r\n\r\n") + 2);
        EXPECT_EQ(header.find("Bcc"), std::string::npos) << header;
        // The continuation line of the Bcc field has to go with it. Left behind, it would reveal
        // an address and read as part of the field before.
        EXPECT_EQ(header.find("other@b.test"), std::string::npos) << header;
        EXPECT_TRUE(std::regex_search(header, ADDED_DATE)) << header;
        EXPECT_TRUE(std::regex_search(header, ADDED_ID)) << header;
        EXPECT_EQ(got.stored.substr(got.stored.find("\r\n\r\n") + 4),
                  ".leading dot\r\n..two dots\r\n8-bit: \xC3\xA4\r\nlast line without its end\r\n");
        // The fields that stay keep their order from the first byte on, with Subject following To
        // directly where Bcc was removed. Added fields may not come in between.
        EXPECT_EQ(got.stored.find("From: root (Cron Daemon)\r\nTo: Ann <ann@b.test>\r\nSubject:"),
                  0u);
    }
}

TEST(Submission, KeepsWhatTheMessageHasAndAddsFromOnlyWhenMissing) {
    const SubmissionOptions options{.fromAddress = "dev@ctrl.test", .fullName = "Plant \"7\""};
    const Submitted added = Submit("To: a@b.test\n\nbody\n", options, 3);
    ASSERT_TRUE(added.ok);
    // The name holds quotes, so it is written as a quoted string with a backslash before each
    // inner quote.
    EXPECT_NE(added.stored.find("From: \"Plant \\\"7\\\"\" <dev@ctrl.test>\r\n"), std::string::npos)
        << added.stored;
    EXPECT_TRUE(added.recipients.empty()); // To is not read without recipientsFromHeader
    // The same options still offer a From address, but the message has From, Date and Message-ID
    // already. Nothing is added, so the stored text can be compared as a whole.
    const Submitted kept = Submit("From: x@y.test\nDate: Mon, 4 Jan 2027 07:00:00 +0000\n"
                                  "Message-ID: <1@y.test>\n\nbody\n",
                                  options, 5);
    ASSERT_TRUE(kept.ok);
    EXPECT_EQ(kept.stored, "From: x@y.test\r\nDate: Mon, 4 Jan 2027 07:00:00 +0000\r\n"
                           "Message-ID: <1@y.test>\r\n\r\nbody\r\n");
    EXPECT_FALSE(kept.eightBit);
}

// A bare CR ends a line for the sink, so the header reader takes it for a line end too: what
// follows it is a field of its own, and a Bcc field there goes like any other.
TEST(Submission, ABareCrInTheHeaderEndsItsLine) {
    for (const size_t piece : {size_t{1}, size_t{100}}) {
        const Submitted got = Submit("Subject: x\rBcc: hidden@b.test\r\rTo: a@b.test\n\nbody\n",
                                     {.recipientsFromHeader = true}, piece);
        ASSERT_TRUE(got.ok) << got.problem;
        EXPECT_EQ(got.recipients, (std::vector<std::string>{"hidden@b.test"}));
        EXPECT_EQ(got.stored.find("hidden"), std::string::npos) << got.stored;
        EXPECT_EQ(got.stored.substr(got.stored.find("\r\n\r\n") + 4),
                  "To: a@b.test\r\n\r\nbody\r\n");
    }
}

TEST(Submission, EndsAtALoneDotUnlessDotsAreText) {
    struct Case {
        const char* input;
        bool dotEnds;
        const char* wantBody;
    } const cases[] = {
        {"Subject: s\n\na\n.\nafter\n", true, "a\r\n"},
        {"Subject: s\n\na\r\n.\r\nafter\r\n", true, "a\r\n"},
        {"Subject: s\n\na\n.\nafter\n", false, "a\r\n.\r\nafter\r\n"},
        {"Subject: s\n\n.x\n.\r\n", true, ".x\r\n"},
        {"Subject: s\n\na\n.", true, "a\r\n"},
    };
    for (const Case& c : cases)
        for (const size_t piece : {size_t{1}, size_t{100}}) {
            // In pieces of one byte the dot arrives before what follows it, so it cannot be judged
            // at once: ".x" is text, while "." before a line end or the end of the input finishes
            // the message. Text fed after that dot must be accepted and dropped, since ok stays
            // true.
            const Submitted got = Submit(c.input, {.dotEnds = c.dotEnds}, piece);
            ASSERT_TRUE(got.ok) << c.input;
            EXPECT_EQ(got.stored.substr(got.stored.find("\r\n\r\n") + 4), c.wantBody)
                << c.input << " in pieces of " << piece;
        }
}

TEST(Submission, AMessageWithoutHeaderGetsOneAndTheBodyKeepsItsFirstLine) {
    // The colon alone does not make this a field, because a field name cannot contain a blank. The
    // line must therefore move to the body unharmed, although it was first read as a possible
    // header.
    const Submitted got = Submit("just text: not a field\nmore\n", {.clientName = "c.test"}, 4);
    ASSERT_TRUE(got.ok);
    const size_t end = got.stored.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(got.stored.substr(end + 4), "just text: not a field\r\nmore\r\n");
    EXPECT_EQ(got.stored.find("Date: "), 0u) << got.stored;
}

// The longest line of a stored message, its CR LF not counted.
size_t LongestLine(const std::string& stored) {
    size_t longest = 0;
    for (size_t at = 0; at < stored.size();) {
        // Without a further CR LF, find gives npos and min turns that into the end of the text.
        // For "ab\r\nc" the lengths are 2 and 1; at then passes the size and the loop ends.
        const size_t end = std::min(stored.find("\r\n", at), stored.size());
        longest = std::max(longest, end - at);
        at = end + 2;
    }
    return longest;
}

// A line longer than a server takes is folded (header) or broken (body) as the message is stored,
// the same whatever its line ends and however the input is cut into pieces; a line within the
// limit stays whole.
TEST(Submission, KeepsEveryLineWithinWhatTheWireCarries) {
    // The head already has the fields that would otherwise be added, so the stored message is
    // fully predictable.
    const std::string head = "From: x@y.test\nDate: Mon, 4 Jan 2027 07:00:00 +0000\n"
                             "Message-ID: <1@y.test>\n";
    const std::string storedHead = "From: x@y.test\r\nDate: Mon, 4 Jan 2027 07:00:00 +0000\r\n"
                                   "Message-ID: <1@y.test>\r\n";
    const auto x = [](size_t n) { return std::string(n, 'x'); };
    const auto times = [](const std::string& text, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i)
            out += text;
        return out;
    };
    const std::string word = " abcdefghi"; // "Subject:" and 99 of them: 998 octets
    // The limit is 998 octets without CR LF, and the space that starts a broken-off line counts.
    // So 5,000 octets of body become 998, four times 997, and 14. "X-Long: " takes 8 and leaves
    // 990; the blank after the colon is not used as a fold. A fold at a blank reuses that blank,
    // so no space is added.
    struct Case {
        const char* what;
        std::string input; // after `head`, LF line ends
        std::string want;  // after `storedHead`
    } const cases[] = {
        {"a header field of 1,208 octets folds at the last blank within the limit",
         "Subject:" + times(word, 120) + "\n\nbody\n",
         "Subject:" + times(word, 99) + "\r\n" + times(word, 21) + "\r\n\r\nbody\r\n"},
        {"a header field without blanks is broken by CR LF SP", "X-Long: " + x(1200) + "\n\nbody\n",
         "X-Long: " + x(990) + "\r\n " + x(210) + "\r\n\r\nbody\r\n"},
        {"a long continuation line, a blank only at its start",
         "X-Long: a\n " + x(1200) + "\n\nbody\n",
         "X-Long: a\r\n " + x(997) + "\r\n " + x(203) + "\r\n\r\nbody\r\n"},
        {"a header line of 998 octets stays whole", "X-Long: " + x(990) + "\n\nbody\n",
         "X-Long: " + x(990) + "\r\n\r\nbody\r\n"},
        {"a header line breaks before a UTF-8 character, not inside it",
         "X-Long: " + x(989) + "\xC3\xA4" + x(20) + "\n\nbody\n",
         "X-Long: " + x(989) + "\r\n \xC3\xA4" + x(20) + "\r\n\r\nbody\r\n"},
        {"a body line of 999 octets", "\n" + x(999) + "\nend\n",
         "\r\n" + x(998) + "\r\n x\r\nend\r\n"},
        {"a body line of 5,000 octets", "\n" + x(5000) + "\n",
         "\r\n" + x(998) + times("\r\n " + x(997), 4) + "\r\n " + x(14) + "\r\n"},
        {"a body line of 998 octets stays whole, a leading dot too",
         "\n" + x(998) + "\n." + x(997) + "\n", "\r\n" + x(998) + "\r\n." + x(997) + "\r\n"},
        {"the last body line, without its line end", "\n" + x(1000),
         "\r\n" + x(998) + "\r\n xx\r\n"},
        {"a body line breaks before a UTF-8 character that would cross the limit",
         "\n" + x(997) + "\xC3\xA4yy\n" + x(995) + "\xE2\x82\xAC\xF0\x9F\x93\x88z\n",
         "\r\n" + x(997) + "\r\n \xC3\xA4yy\r\n" + x(995) +
             "\xE2\x82\xAC\r\n \xF0\x9F\x93\x88z\r\n"},
    };
    for (const Case& c : cases) {
        std::string crlf = head + c.input;
        // After the replacement at points to the CR and the LF is at + 1. The search goes on from
        // at + 2, or it would find the same LF again and never end.
        for (size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2))
            crlf.replace(at, 1, "\r\n");
        for (const std::string& input : {head + c.input, crlf})
            for (const size_t piece : {size_t{1}, size_t{7}, size_t{999}, input.size()}) {
                const Submitted got = Submit(input, {.dotEnds = false}, piece);
                ASSERT_TRUE(got.ok) << c.what << ": " << got.problem;
                EXPECT_EQ(got.stored, storedHead + c.want)
                    << c.what << (input == crlf ? ", CR LF" : ", LF") << ", pieces of " << piece;
            }
    }
    // The From field that is added: a display name as long as the caller gave it is kept within
    // the limit, the address on one line.
    const Submitted from = Submit("To: a@b.test\n\nbody\n",
                                  {.fromAddress = "dev@ctrl.test", .fullName = x(1500)}, 100);
    ASSERT_TRUE(from.ok) << from.problem;
    EXPECT_LE(LongestLine(from.stored), MAIL_LINE_MAX) << from.stored;
    // "From: " and 992 octets fill the 998; the other 508 follow after a space, and the address
    // still fits on that line.
    EXPECT_NE(from.stored.find("From: " + x(992) + "\r\n " + x(508) + " <dev@ctrl.test>\r\n"),
              std::string::npos)
        << from.stored;
}

TEST(Submission, RefusesAHeaderBeyondItsBoundAndABadRecipientField) {
    const Submitted large = Submit("X-Long: " + std::string(5000, 'x') + "\n\nbody\n", {}, 512);
    EXPECT_FALSE(large.ok);
    EXPECT_NE(large.problem.find("header"), std::string::npos);
    // "Ann Smith" is a name without an address, which matters only because recipientsFromHeader
    // has To read. The problem must name the field at fault.
    const Submitted bad = Submit("To: Ann Smith\n\nbody\n", {.recipientsFromHeader = true}, 8);
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.problem.find("To field"), std::string::npos) << bad.problem;
}

} // namespace
