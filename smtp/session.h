// The SMTP session: the connection and the state of the one mail on it, in one process-wide
// record.
#pragma once

#include "diag/mail_outcome.h"
#include "smtp/connection.h"
#include "smtp/data_sink.h"
#include "smtp/reply.h"

#include "message/mail_sink.h"
#include "message/message.h"

#include "smtp/logon_record.h"

#include "platform/types.h"
#include <smtpmail/mail_content.h>

#include <cstddef>
#include <cstdint>

// The mail data is staged in a buffer of this size and sent when it is full or when the mail data
// ends (the only point of the mail data where a reply is then awaited). Each send is a host call
// and, with the progress zone on, a trace line; at 256 KiB a MiB of base64 attachment (1.35 MiB of
// text) takes 6 sends instead of the 1022 of one send per chunk, and one send gives the host
// enough to fill several full-sized segments, or 16 TLS records, at a time. Larger stages save
// no more host time worth having and only make the process bigger.
inline constexpr size_t MAIL_DATA_STAGE_SIZE = size_t{256} * 1024;

// Everything that one mail changes in the session besides its connection. BeginMail resets
// it at the start of each mail; nothing else does.
struct SmtpMailState {
    // The DATA sink: the mail's bytes staged in MailStage and sent over the connection, with the
    // transparency of RFC 5321, 4.5.2 and the terminating line.
    DataSink Data;
    // The mail as it is composed: its record, what the settings say of it, its layout and Date.
    Message Composed;
    // Where the mail's phases write what they find out: the caller's own record of the mail (a
    // failed connect, a failed handshake's reason, an attachment not sent whole, the reply that
    // decided the mail, kept by the exchange when it decides), bound by Logon and
    // SendMailTransaction for as long as they run (BoundFacts). Null outside them: RSET and QUIT
    // belong to no mail, and what they would note is kept nowhere.
    SessionFacts* Outcome = nullptr;
    // The last step failed by a refusal after which the server waits for a command: a whole reply
    // with a code other than 421 to a step that allows it (SmtpStep::quitAfterRefusal). Any
    // other failure leaves it false.
    bool QuitAllowed = false;
    // The mail goes in BDAT chunks (CHUNKING, RFC 3030) instead of after DATA: no transparency, no
    // terminating line; each flush of the sink is one chunk, the last one marked LAST. The
    // replies of the chunks sent so far are read after the last one's send.
    bool Chunked = false;
    uint32_t ChunkReplies = 0;
    // The recipients that the server accepted in the envelope: those that answer the end of the
    // data one by one where the protocol has a reply per recipient.
    size_t Recipients = 0;
};

// A mail whose data has ended and whose verdict is still to be read. Its last piece of data and
// the terminating line wait in MailStage, to go out in one send with the commands behind them
// (the next mail's MAIL FROM and RCPT TO, or QUIT), and its verdict is read before their replies:
// the mail data may begin a group (RFC 2920, 3.1).
enum class Verdict : uint8_t {
    None,     // no mail awaits its verdict
    Awaited,  // staged, or sent, and not yet read
    Accepted, // the server took the mail
    Refused,  // a whole reply of another class; with 421 the server ends the session too
    Lost,     // no verdict: the send of the end or the receive of the reply failed
};
struct AwaitedMail {
    Verdict verdict = Verdict::None;
    MAIL_CONTENT* mail = nullptr;    // its record: the verdict sets its status
    SessionFacts* outcome = nullptr; // the caller's record of its facts, completed by the verdict
    size_t staged = 0;               // its bytes at the front of MailStage, not yet sent
    bool chunked = false;            // they go as its last BDAT chunk
    uint32_t chunkReplies = 0;       // the replies of its chunks before the last, not yet read
    // The session cannot carry the next mail: the verdict was lost, or came with 421.
    bool sessionLost = false;
};

// The SMTP session: the connection and the state of the mail on it. One process-wide instance,
// since one mail is sent at a time (the calls are not re-entrant). It keeps no reply: each step
// reads its own and hands it to its judge and to whoever reads it after.
struct SmtpSessionRecord {
    SmtpConnection Connection;
    SmtpMailState Mail;
    AwaitedMail Awaited; // the mail whose verdict is still to come
    AwaitedMail Decided; // that mail once its verdict is read or lost, until the caller takes it
    // Fixed storage of the mail data, held here rather than on the stack or the heap: the bytes
    // that the DATA sink has staged, and the attachment's block. Neither is cleared between mails;
    // only the counts of bytes held are reset.
    char MailStage[MAIL_DATA_STAGE_SIZE];
    AttachmentStore Attachment;
};
extern SmtpSessionRecord SmtpSession;

// Resets the state of the mail in `session` (its Mail member, and the transaction's part of the
// facts bound to it), so that nothing of an earlier mail, however it ended, reaches the next one.
// ConnectSession calls it first: every mail begins with its connection.
void BeginMail(SmtpSessionRecord& session);

// Binds the caller's `facts` to the session (SmtpMailState::Outcome) while it lives, and puts
// back what was bound before when it ends, however the phase it guards ends.
class BoundFacts {
  public:
    BoundFacts(SmtpSessionRecord& session, SessionFacts& facts)
        : session_(session), before_(session.Mail.Outcome) {
        session.Mail.Outcome = &facts;
    }
    ~BoundFacts() { session_.Mail.Outcome = before_; }
    BoundFacts(const BoundFacts&) = delete;
    BoundFacts& operator=(const BoundFacts&) = delete;

  private:
    SmtpSessionRecord& session_;
    SessionFacts* before_;
};

// The first steps of Logon: the start of the session's first mail (BeginMail, the facts bound to
// the session begun afresh), then OpenConnection to the logon's server at its port (SMTP_PORT when
// none is set) with its timeout, the facts of a failed connect kept in the bound facts.
bool ConnectSession(SmtpSessionRecord& session, const SmtpLogon& logon);

// The TLS handshake on the session's connection (StartTlsOn) with the logon's CA file and
// verification, its failure kept in the outcome.
bool StartSessionTls(SmtpSessionRecord& session, const SmtpLogon& logon);

// Makes the DATA sink of the mail under way send BDAT chunks (SmtpMailState::Chunked).
void ChunkMailData(SmtpSessionRecord& session);

// Sends `bytes` as one BDAT chunk: its command, marked LAST when `last`, then the bytes, the
// send marked as followed by more when `more`.
bool SendChunk(SmtpConnection& connection, std::string_view bytes, bool last, bool more);

// Closes the session's connection (CloseConnection).
void CloseSession(SmtpSessionRecord& session);
