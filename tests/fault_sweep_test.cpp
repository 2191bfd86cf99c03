// The cut-point sweep: one complete mail (AUTH LOGIN, an attachment of three chunks) sent once per
// cut point, where the server closes, resets or falls silent instead of going on. The cut points
// are not written out: a first, uncut run records the dialogue, and every reply of it and every
// few bytes of its mail data become one cut. The wanted outcome of a cut follows from the phase in
// which it falls:
//
//   - the send ends within its bound, without a crash or a signal, and leaves no socket open;
//   - the status is the one of that phase (for a reset in the mail data, the status of the send
//     that carried the cut byte or of a later step, since a send can complete into the host's
//     buffers before the reset arrives);
//   - sent from a mail file, the file and its attachment are deleted only when the server had
//     accepted the mail (status 18 or 19): a cut is never a permanent refusal.
//
// The TLS dialogue does the same over STARTTLS (the cut points count the bytes inside TLS), and
// adds a cut in the middle of the handshake, which fails the logon.
#include "api/mail_internal.h"
#include "diag/trace.h"
#include "platform/winsock.h"
#include "smtp/phases.h"
#include "smtp/session.h"
#include "support/scratch_root.h"
#include "support/scripted_server.h"
#include "support/test_certificates.h"
#include "support/trace_capture.h"
#include <smtpmail/mail_content.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

using std::chrono::milliseconds;

// A send that has not returned after this has hung: the process is ended, since the thread that
// hangs cannot be taken back. Far above any wait of a run (TIMEOUT, the server's 5 s drain).
constexpr milliseconds kRunBound{60000};
// The bound on every network wait in the close and reset passes: a cut that the client failed to
// notice would show as a time-out status, which no row wants, instead of a hang.
constexpr int kTimeoutSeconds = 10;

constexpr const char* kSettings = "\\smtp.ini";
constexpr const char* kAttachment = "\\data\\report.txt";
constexpr const char16_t* kMailFile = u"\\queue\\mail.mf";
constexpr const char* kMailFileDevicePath = "\\queue\\mail.mf";

// How the mail is given to the library.
struct Variant {
    int type;         // AtFileType: 1 base64, 0 text sent unchanged
    bool fromFile;    // stored with SMTP_WriteMailFile and sent from the file
    bool tls = false; // STARTTLS, checked against a test CA, before AUTH
    // The server offers PIPELINING: MAIL FROM and RCPT TO go out together, and QUIT right behind
    // the end of data, before the verdict is read. The same bytes in the same order.
    bool pipelining = false;
    // With PIPELINING, CHUNKING too: no DATA, the mail in BDAT chunks, the last one (LAST) with
    // QUIT behind it; every chunk's reply is read after the last one is sent, the verdict last.
    bool chunking = false;
    int chunks = 1; // the chunks of the mail, which the server answers
    // The attachment's size: past the stage of the mail data (256 KiB) the mail takes more than one
    // chunk, or more than one send after DATA.
    std::size_t attachmentSize = 2600;
};

// The name under which the TLS dialogue reaches its server: the certificate names it, and the
// test points it at each run's server.
constexpr const char* kTlsServerName = "mail.test";

// Two full chunks and a part of a third; the text has lines that begin with a dot, one of them at
// a chunk's start, so a type-0 attachment exercises the transparency across sends.
std::string AttachmentContent(std::size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; ++i)
        text += (i % 5 == 0 ? ".line " : "line ") + std::to_string(i) + "\r\n";
    text.resize(size);
    text.replace(1026, 4, ".dot");
    return text;
}

// The open descriptors of this process: a run must leave as many as it found.
int OpenDescriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr)
            ++count;
        ::closedir(dir);
    }
    return count;
}

struct Outcome {
    bool result = false;
    int status = -1;
    ServerConnection got;
    bool socketOpen = true;
    bool mailFileKept = false;
    bool attachmentKept = false;
    std::string trace;
};

class Sweeper {
  public:
    explicit Sweeper(Variant variant)
        : variant_(variant), content_(AttachmentContent(variant.attachmentSize)),
          certs_(variant.tls ? std::make_unique<TestCertificates>(std::vector<std::string>{})
                             : nullptr) {}
    ~Sweeper() { platform::SetHostAddressesOverride(nullptr, {}, false); }

    // One send of the mail against a server that cuts at `cut` (none: the whole dialogue), or,
    // over TLS, `handshakeCut` in the middle of the handshake.
    Outcome Run(std::optional<Cut> cut, int timeoutSeconds,
                std::optional<Action::Kind> handshakeCut = {}) {
        const std::string attachment = root_.write(kAttachment, content_);
        std::remove(root_.host(kMailFileDevicePath).c_str());
        Outcome out;
        {
            ServerOptions options{.cut = cut};
            std::string tlsLines;
            if (variant_.tls) {
                options.tls = ServerTls{.cert = certs_->server.cert,
                                        .key = certs_->server.key,
                                        .handshakeCut = handshakeCut};
                tlsLines = "TLS=starttls\nTLS_CA_FILE=" + certs_->caFile() + "\n";
            }
            Happy happy{.startTls = variant_.tls, .auth = true};
            if (variant_.pipelining)
                happy.ehlo = happy.ehloAfterTls =
                    Reply("250-scripted.test\r\n250-PIPELINING\r\n" +
                          std::string(variant_.chunking ? "250-CHUNKING\r\n" : "") +
                          "250 AUTH LOGIN\r\n");
            if (variant_.chunking)
                happy.chunks = variant_.chunks;
            ScriptedServer server(HappyDialogue(happy), options);
            const char* const address[] = {server.address().c_str()};
            platform::SetHostAddressesOverride(kTlsServerName, address, false);
            root_.write(kSettings, "[SMTP]\nCLIENT_NAME=sweep.test\nMAILSERVER_IP_ADDRESS=" +
                                       (variant_.tls ? kTlsServerName : server.address()) +
                                       "\nUSER=user\nPASSWORD=secret\nTIMEOUT=" +
                                       std::to_string(timeoutSeconds) + "\n" + tlsLines);
            TraceCapture trace;
            auto sent = std::async(std::launch::async, [&] { return Send(attachment, out); });
            if (sent.wait_for(kRunBound) != std::future_status::ready) {
                std::cerr << "the send did not return within its bound; cut at "
                          << (cut ? std::to_string(cut->bytes) : "none") << std::endl;
                std::_Exit(3);
            }
            out.result = sent.get();
            out.trace = trace.stderrText();
            out.socketOpen = SmtpSession.Connection.Socket != platform::INVALID_SOCKET;
            out.got = server.connection(0, milliseconds(10000));
        }
        out.mailFileKept = root_.exists(kMailFileDevicePath);
        out.attachmentKept = root_.exists(kAttachment);
        return out;
    }

    bool fromFile() const { return variant_.fromFile; }
    bool tls() const { return variant_.tls; }

  private:
    bool Send(const std::string& attachment, Outcome& out) {
        if (variant_.fromFile) {
            auto* name = reinterpret_cast<unsigned short*>(const_cast<char16_t*>(kMailFile));
            root_.write("\\queue\\.keep", "");
            if (!SMTP_WriteMailFile(name, kSettings, "from@sweep.test", "to@sweep.test", "Sweep",
                                    "Body text", attachment.c_str(), nullptr, variant_.type)) {
                ADD_FAILURE() << "the mail file could not be written";
                return false;
            }
            MailOutcome outcome;
            const bool result = SendStoredMail(kMailFile, true, &outcome);
            out.status = outcome.Status;
            return result;
        }
        MAIL_CONTENT mail{};
        mail.SettingsFileName = kSettings;
        mail.Sender = "from@sweep.test";
        mail.Recipient = "to@sweep.test";
        mail.Subject = "Sweep";
        mail.Body = "Body text";
        mail.AtFileName = attachment.c_str();
        mail.AtFileType = variant_.type;
        mail.AtFileValid = true;
        const bool result = SMTP_SendMail(&mail);
        out.status = mail.Status;
        return result;
    }

    Variant variant_;
    std::string content_;
    std::unique_ptr<TestCertificates> certs_;
    ScratchRoot root_;
};

// A place to cut, with the statuses that a cut there may end with.
struct CutPoint {
    std::size_t bytes;
    std::string where;
    std::vector<int> wanted;
};

// The steps whose reply can be cut, in the order of the dialogue, with the status that each ends
// with when the reply is the empty one of an orderly close (class -1, so "not the class wanted")
// and when the receive fails (a reset, or silence until the bound).
struct ReplyStep {
    const char* name;
    int onEmptyReply;
    int onFailedReceive;
};
constexpr ReplyStep kLogon{"logon", MAILSTAT_LOGON_FAILED, MAILSTAT_LOGON_FAILED};
constexpr ReplyStep kMailFrom{"MAIL FROM", MAILSTAT_MAILFROM_REJECTED, MAILSTAT_MAILFROM_NO_REPLY};
constexpr ReplyStep kRcptTo{"RCPT TO", MAILSTAT_RCPT_REJECTED, MAILSTAT_RCPT_NO_REPLY};
constexpr ReplyStep kData{"DATA", MAILSTAT_DATA_REJECTED, MAILSTAT_DATA_NO_REPLY};
constexpr ReplyStep kEndOfData{"end of data", MAILSTAT_MESSAGE_REJECTED, MAILSTAT_RESULT_NO_REPLY};
// The logoff takes the empty reply to QUIT as the end: the mail is sent.
constexpr ReplyStep kQuit{"QUIT", MAILSTAT_SENT, MAILSTAT_LOGOFF_FAILED};

const ReplyStep& StepOf(const std::string& line) {
    if (line.starts_with("MAIL FROM"))
        return kMailFrom;
    if (line.starts_with("RCPT TO"))
        return kRcptTo;
    if (line == "DATA\r\n")
        return kData;
    if (line == "QUIT\r\n")
        return kQuit;
    return kLogon; // the greeting, EHLO, AUTH LOGIN and the two credential lines
}

// The sends of the mail data, in order, each with the status that its failure gives.
struct DataPiece {
    std::size_t start; // offset in the mail data
    int status;
};

// The dialogue of one uncut run, cut into the places a sweep visits.
struct Dialogue {
    struct ReplyCut {
        std::size_t bytes;
        std::string where;
        const ReplyStep* step;
    };
    std::vector<ReplyCut> replies;
    std::size_t dataStart = 0; // offset of the first byte of mail data in the connection
    std::size_t dataEnd = 0;   // offset just past the terminating line
    std::vector<DataPiece> pieces;
    std::size_t startTlsEnd = 0; // offset just past the STARTTLS line, 0 without TLS
    // In BDAT chunks: where each chunk's command begins and ends, inside the mail data.
    std::vector<std::size_t> chunkLines;

    // The status of the send that carried data byte `offset` (from the connection's start).
    int PieceStatus(std::size_t offset) const {
        int status = pieces.front().status;
        for (const DataPiece& piece : pieces)
            if (offset - dataStart >= piece.start)
                status = piece.status;
        return status;
    }
};

// The header block, the HTML part with the attachment's part header, the chunks, and the closing
// delimiter with the terminator: a send that fails while a phase puts its text gives that phase's
// status (the mail data is staged, so a send may carry the text of several phases, and the send
// that fails may be a later one). `data` is the mail data as it went, from its first byte (after
// DATA's reply, or the first chunk's command).
std::vector<DataPiece> DataPieces(const std::string& data) {
    const std::size_t header = data.find("\r\n\r\n") + 4;
    const std::size_t chunks = data.find("\"\r\n\r\n", header) + 5;
    const std::size_t closing = data.rfind("\r\n--" + std::string(MIME_BOUNDARY) + "--");
    return {{0, MAILSTAT_HEADER_SEND_FAILED},
            {header, MAILSTAT_BODY_SEND_FAILED},
            {chunks, MAILSTAT_ATTACHMENT_FAILED},
            {closing, MAILSTAT_TERMINATOR_SEND_FAILED}};
}

Dialogue Record(Sweeper& sweeper, int chunks) {
    const Outcome full = sweeper.Run(std::nullopt, kTimeoutSeconds);
    Dialogue d;
    EXPECT_EQ(full.status, MAILSTAT_SENT) << full.trace;
    EXPECT_EQ(full.got.mails.size(), 1u);
    if (full.status != MAILSTAT_SENT || full.got.mails.size() != 1)
        return d;
    const std::string& received = full.got.received;
    d.replies.push_back({0, "greeting", &kLogon});
    std::size_t at = 0;
    int chunked = 0;
    for (const std::string& line : full.got.lines) {
        EXPECT_EQ(received.compare(at, line.size(), line), 0) << "line at " << at;
        if (line.starts_with("BDAT ")) {
            // A chunk's command and its bytes are sends of the mail data, answered only once the
            // last chunk has gone (with QUIT behind it): their replies come with the verdict.
            ++chunked;
            if (d.dataStart == 0)
                d.dataStart = at;
            d.chunkLines.push_back(at);
            d.chunkLines.push_back(at + line.size());
            at += line.size() + std::stoull(line.substr(5));
            if (line.find(" LAST") != std::string::npos) {
                d.dataEnd = at;
                d.replies.push_back({at, "reply to the end of data", &kEndOfData});
                d.pieces = DataPieces(received.substr(d.dataStart, at - d.dataStart));
            }
            continue;
        }
        at += line.size();
        if (line == "STARTTLS\r\n")
            d.startTlsEnd = at;
        const ReplyStep& step = StepOf(line);
        d.replies.push_back({at, "reply to " + line.substr(0, line.size() - 2), &step});
        if (&step == &kData) {
            const std::string data = full.got.mails[0] + ".\r\n";
            EXPECT_EQ(received.compare(at, data.size(), data), 0);
            d.dataStart = at;
            at += data.size();
            d.dataEnd = at;
            d.replies.push_back({at, "reply to the end of data", &kEndOfData});
            d.pieces = DataPieces(data);
        }
    }
    EXPECT_EQ(chunked, chunks);
    EXPECT_EQ(at, received.size());
    EXPECT_GT(d.dataEnd, d.dataStart);
    return d;
}

// The cut points of a pass: every reply, and a data byte every `stride` bytes together with the
// first and last byte of every send.
std::vector<CutPoint> CutPoints(const Dialogue& d, Action::Kind how, std::size_t stride) {
    std::vector<CutPoint> points;
    if (d.startTlsEnd !=
        0) // the handshake: nothing is received in it, so it has no byte of its own
        points.push_back({d.startTlsEnd, "the TLS handshake", {MAILSTAT_LOGON_FAILED}});
    for (const Dialogue::ReplyCut& r : d.replies) {
        const int wanted =
            how == Action::Kind::Close ? r.step->onEmptyReply : r.step->onFailedReceive;
        points.push_back({r.bytes, r.where, {wanted}});
    }
    std::vector<std::size_t> offsets;
    for (std::size_t at = d.dataStart + 1; at < d.dataEnd; at += stride)
        offsets.push_back(at);
    if (how != Action::Kind::Silence) {
        for (const DataPiece& piece : d.pieces) {
            offsets.push_back(d.dataStart + piece.start + 1);
            offsets.push_back(d.dataStart + piece.start);
        }
        offsets.push_back(d.dataEnd - 1);
    }
    for (const std::size_t line : d.chunkLines) {
        offsets.push_back(line);
        offsets.push_back(line + 1);
    }
    for (const std::size_t at : offsets) {
        if (at <= d.dataStart || at >= d.dataEnd)
            continue;
        CutPoint point{at, "mail data byte " + std::to_string(at - d.dataStart), {}};
        switch (how) {
        case Action::Kind::Close: // the server drains, so every send goes out; no reply comes
            point.wanted = {MAILSTAT_MESSAGE_REJECTED};
            break;
        case Action::Kind::Silence: // the same, until the bound
            point.wanted = {MAILSTAT_RESULT_NO_REPLY};
            break;
        default:
            for (int s = d.PieceStatus(at - 1); s <= MAILSTAT_RESULT_NO_REPLY; ++s)
                point.wanted.push_back(s);
            break;
        }
        points.push_back(point);
    }
    return points;
}

bool Contains(const std::vector<int>& values, int value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

void Sweep(Variant variant, Action::Kind how, std::size_t stride, int timeoutSeconds) {
    TraceAsWritten();
    Sweeper sweeper(variant);
    const Dialogue dialogue = Record(sweeper, variant.chunking ? variant.chunks : 0);
    ASSERT_FALSE(dialogue.pieces.empty());
    const int descriptors = OpenDescriptors();
    const std::vector<CutPoint> points = CutPoints(dialogue, how, stride);
    for (const CutPoint& point : points) {
        SCOPED_TRACE("cut at byte " + std::to_string(point.bytes) + ", " + point.where);
        const bool inHandshake = point.where == "the TLS handshake";
        const Outcome out = inHandshake ? sweeper.Run(std::nullopt, timeoutSeconds, how)
                                        : sweeper.Run(Cut{point.bytes, how}, timeoutSeconds);
        EXPECT_TRUE(Contains(point.wanted, out.status)) << "status " << out.status << "\n"
                                                        << out.trace;
        EXPECT_EQ(out.result, out.status == MAILSTAT_SENT);
        EXPECT_FALSE(out.socketOpen);
        EXPECT_TRUE(out.got.ended); // for silence: the client closed, which ends the silence
        EXPECT_EQ(OpenDescriptors(), descriptors);
        if (out.status != MAILSTAT_SENT) {
            EXPECT_NE(out.trace.find("Error:"), std::string::npos);
        }
        // Nothing the server received reached beyond the cut, and no mail was completed before
        // the end of the data.
        EXPECT_LE(out.got.received.size(), point.bytes);
        EXPECT_EQ(out.got.mails.size(), point.bytes > dialogue.dataEnd ? 1u : 0u);
        if (sweeper.fromFile()) {
            const bool accepted =
                out.status == MAILSTAT_SENT || out.status == MAILSTAT_LOGOFF_FAILED;
            EXPECT_EQ(out.mailFileKept, !accepted);
            EXPECT_EQ(out.attachmentKept, !accepted);
        }
    }
    std::cout << points.size() << " cut points swept" << std::endl;
}

// The close and reset passes visit the data densely; the silent pass waits its TIMEOUT of 1 s at
// every point, so it samples the data coarsely.
constexpr std::size_t kDenseStride = 29;
constexpr std::size_t kCoarseStride = 997;

TEST(FaultSweep, Base64AttachmentClose) {
    Sweep({.type = 1, .fromFile = false}, Action::Kind::Close, kDenseStride, kTimeoutSeconds);
}
TEST(FaultSweep, Base64AttachmentReset) {
    Sweep({.type = 1, .fromFile = false}, Action::Kind::Reset, kDenseStride, kTimeoutSeconds);
}
TEST(FaultSweep, Base64AttachmentSilence) {
    Sweep({.type = 1, .fromFile = false}, Action::Kind::Silence, kCoarseStride, 1);
}
TEST(FaultSweep, TextAttachmentClose) {
    Sweep({.type = 0, .fromFile = false}, Action::Kind::Close, kDenseStride, kTimeoutSeconds);
}
TEST(FaultSweep, TextAttachmentReset) {
    Sweep({.type = 0, .fromFile = false}, Action::Kind::Reset, kDenseStride, kTimeoutSeconds);
}
TEST(FaultSweep, TextAttachmentSilence) {
    Sweep({.type = 0, .fromFile = false}, Action::Kind::Silence, kCoarseStride, 1);
}
TEST(FaultSweep, MailFileClose) {
    Sweep({.type = 1, .fromFile = true}, Action::Kind::Close, kDenseStride, kTimeoutSeconds);
}
TEST(FaultSweep, MailFileReset) {
    Sweep({.type = 1, .fromFile = true}, Action::Kind::Reset, kDenseStride, kTimeoutSeconds);
}
TEST(FaultSweep, MailFileSilence) {
    Sweep({.type = 1, .fromFile = true}, Action::Kind::Silence, kCoarseStride, 1);
}
// A run over TLS costs twice one in clear text (the handshake, the name's lookup), so its data is
// visited less densely; every reply and both ends of every send are still cut.
constexpr std::size_t kTlsStride = 97;

TEST(FaultSweep, StartTlsClose) {
    Sweep({.type = 1, .fromFile = true, .tls = true}, Action::Kind::Close, kTlsStride,
          kTimeoutSeconds);
}
TEST(FaultSweep, StartTlsReset) {
    Sweep({.type = 1, .fromFile = true, .tls = true}, Action::Kind::Reset, kTlsStride,
          kTimeoutSeconds);
}
TEST(FaultSweep, PipelinedClose) {
    Sweep({.type = 1, .fromFile = true, .pipelining = true}, Action::Kind::Close, kDenseStride,
          kTimeoutSeconds);
}
TEST(FaultSweep, PipelinedReset) {
    Sweep({.type = 1, .fromFile = true, .pipelining = true}, Action::Kind::Reset, kDenseStride,
          kTimeoutSeconds);
}
TEST(FaultSweep, PipelinedSilence) {
    Sweep({.type = 1, .fromFile = true, .pipelining = true}, Action::Kind::Silence, kCoarseStride,
          1);
}
// In BDAT chunks: one chunk for the whole mail, and a mail of two chunks (a larger attachment,
// visited less densely), the first chunk's reply read only behind the last.
TEST(FaultSweep, ChunkedClose) {
    Sweep({.type = 1, .fromFile = true, .pipelining = true, .chunking = true}, Action::Kind::Close,
          kDenseStride, kTimeoutSeconds);
}
TEST(FaultSweep, ChunkedReset) {
    Sweep({.type = 1, .fromFile = true, .pipelining = true, .chunking = true}, Action::Kind::Reset,
          kDenseStride, kTimeoutSeconds);
}
TEST(FaultSweep, ChunkedSilence) {
    Sweep({.type = 1, .fromFile = true, .pipelining = true, .chunking = true},
          Action::Kind::Silence, kCoarseStride, 1);
}
constexpr Variant kTwoChunks{.type = 1,
                             .fromFile = true,
                             .pipelining = true,
                             .chunking = true,
                             .chunks = 2,
                             .attachmentSize = 240 * 1024};
TEST(FaultSweep, TwoChunksClose) {
    Sweep(kTwoChunks, Action::Kind::Close, 1999, kTimeoutSeconds);
}
TEST(FaultSweep, TwoChunksReset) {
    Sweep(kTwoChunks, Action::Kind::Reset, 1999, kTimeoutSeconds);
}
TEST(FaultSweep, TwoChunksSilence) {
    Sweep(kTwoChunks, Action::Kind::Silence, 49999, 1);
}
TEST(FaultSweep, StartTlsSilence) {
    Sweep({.type = 1, .fromFile = true, .tls = true}, Action::Kind::Silence, kCoarseStride, 1);
}

} // namespace
