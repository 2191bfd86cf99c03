// The mail-file overload of SMTP_SendMail: reads a stored mail (mailfile/), sends it through the
// send pipeline, and then has the file deleted or kept by the reply that decided the send.
#include "api/mail_drain.h"
#include "api/mail_internal.h"
#include <smtpmail/mail_content.h>

#include "diag/mail_call.h"
#include "diag/trace.h"
#include "mailfile/send_mail_file.h"
#include "platform/time.h"
#include "settings/settings_cache.h"
#include "smtp/phases.h"
#include "smtp/session.h"

#include <cstring>
#include <string_view>

namespace {

using platform::WCHAR;

// The record of a stored mail, its texts pointing into the stored strings. A settings file name
// of length 0 is none at all.
MAIL_CONTENT MailOf(const mailfile::StoredMail& stored) {
    const auto field = [&](mailfile::StringIndex i) {
        return MailString{stored.Strings[i], stored.Lengths[i]};
    };
    const bool hasSettings = stored.Lengths[mailfile::SETTINGS_FILE_NAME] != 0;
    return MakeMailRecord({
        .SettingsFileName = hasSettings ? field(mailfile::SETTINGS_FILE_NAME) : MailString{},
        .Sender = field(mailfile::SENDER),
        .Recipient = field(mailfile::RECIPIENT),
        .Subject = field(mailfile::SUBJECT),
        .Body = field(mailfile::BODY),
        .AtFileName = field(mailfile::AT_FILE_NAME),
        .AtFileType = stored.AtFileType,
    });
}

// The record of a queued message: its envelope, the Subject for the activity log, no body of the
// record's (the message is the prepared one).
MAIL_CONTENT MailOf(const mailfile::QueuedEnvelope& envelope) {
    const auto field = [](std::string_view text) { return MailString{text.data(), text.size()}; };
    return MakeMailRecord({
        .SettingsFileName = envelope.settings.empty() ? MailString{} : field(envelope.settings),
        .Sender = field(envelope.sender),
        .Recipient = field(envelope.recipients),
        .Subject = field(envelope.subject),
        .Body = MailStringOf(""),
        .AtFileName = MailStringOf(""),
        .AtFileType = 1,
    });
}

void TraceMail(const MAIL_CONTENT& mail) {
    if (mail.SettingsFileName != nullptr)
        TraceProgress(u"SendMail() settings file %hs\n", mail.SettingsFileName);
    else
        TraceError(u"SendMail() no settings file\n");
    TraceProgress(u"SendMail() sender %hs\n", mail.Sender);
    TraceProgress(u"SendMail() recipient %hs\n", mail.Recipient);
    TraceProgress(u"SendMail() subject %hs\n", mail.Subject);
    TraceProgress(u"SendMail() body %hs\n", mail.Body);
    TraceProgress(u"SendMail() attachment %hs\n", mail.AtFileName);
    TraceProgress(u"SendMail() inifile %hs, sender %hs, recipient %hs, subject %hs, body %hs, "
                  u"attachment valid %d name %hs\n",
                  mail.SettingsFileName != nullptr ? mail.SettingsFileName : "(none)", mail.Sender,
                  mail.Recipient, mail.Subject, mail.Body, mail.AtFileValid ? 1 : 0,
                  mail.AtFileName);
}

// A sender or recipient that no command may carry (a line break would end its command early, a
// '>' put text behind its path) is never sent, so a stored mail that holds one can never be
// delivered: it is refused before any connection, with the status that the envelope would give
// it, and kept for whoever mends it. The queue's next drain then costs no session. True when the
// mail may be sent.
bool Sendable(const MAIL_CONTENT& mail, const WCHAR* fileName, MailOutcome* outcome) {
    const char* field = nullptr;
    switch (FindEnvelopeFault(mail)) {
    case EnvelopeFault::None:
        return true;
    case EnvelopeFault::Sender:
        field = "sender";
        outcome->Status = MAILSTAT_MAILFROM_SEND_FAILED;
        break;
    case EnvelopeFault::Recipient:
        field = "recipient list";
        outcome->Status = MAILSTAT_RCPT_SEND_FAILED;
        break;
    }
    TraceError(u"SendMail(): Error: Mail file '%ls' not sent: its %hs holds a line break, an "
               u"angle bracket, a blank or a control character, which no SMTP command may carry. "
               u"The file is kept.\n",
               fileName, field);
    return false;
}

// The attachment that goes with the mail file (DeleteAtFile), or null. One that exists but was
// not sent whole (it changed while it was sent, or could not be read) stays: it holds what the
// mail lacked.
const char* AttachmentToDelete(const MAIL_CONTENT& mail, bool deleteAtFile,
                               const MailOutcome& sent) {
    if (!deleteAtFile || !mail.AtFileValid)
        return nullptr;
    if (!sent.AttachmentCut)
        return mail.AtFileName;
    TraceError(u"SendMail(): Error: Attachment file '%hs' is kept: it was not sent whole.\n",
               mail.AtFileName);
    return nullptr;
}

// A stored mail held for its send: the file open without sharing, its record, its outcome and
// the mail file's part of it (filled by mailfile/). The record's texts point into the file's
// stored strings, so a held mail stays where it is.
struct HeldMail {
    const char16_t* name = nullptr;
    mailfile::MailFileToSend file;
    MailFileFacts facts;
    MAIL_CONTENT mail{};
    // What the mail data comes from: the record composed, or a queued message as it was
    // prepared, read from the held file (so the source lives as long as the held mail).
    PreparedMessage prepared{};
    MessageSource source = COMPOSED_MESSAGE;
    MailOutcome sent;
    // The attachment that goes with the mail (DeleteAtFile), by identity: the file its name named
    // before the send, or the one the send opened; never another put under that name meanwhile.
    platform::FILE_INFORMATION atFile{};
    bool atFileKnown = false;
};

// Opens the mail file `fileName` into `held` and checks the mail. False when it cannot be sent:
// its outcome is then final and the file closed again.
bool OpenStoredMail(const char16_t* fileName, bool deleteAtFile, HeldMail& held) {
    held.name = fileName;
    held.file = mailfile::MailFileToSend{}; // nothing of the mail this slot held before
    held.sent = MailOutcome{};
    held.facts = MailFileFacts{};
    held.atFileKnown = false;
    const auto refused = [&] {
        static_cast<MailFileFacts&>(held.sent) = held.facts;
        return false;
    };
    if (!mailfile::OpenMailFileToSend(fileName, &held.file, held.facts))
        return refused();
    const bool queued = held.file.IsQueued;
    held.mail = queued ? MailOf(held.file.Queued.envelope) : MailOf(held.file.Mail);
    const mailfile::QueuedEnvelope& envelope = held.file.Queued.envelope;
    held.prepared = PreparedMessage{.file = held.file.File,
                                    .length = envelope.size,
                                    .eightBit = envelope.eightBit,
                                    .notify = envelope.notify,
                                    .ret = envelope.ret,
                                    .envid = envelope.envid};
    held.source = queued ? PreparedMessageSource(held.prepared) : COMPOSED_MESSAGE;
    TraceMail(held.mail);
    if (!Sendable(held.mail, fileName, &held.sent)) {
        mailfile::CloseMailFile(&held.file);
        held.facts.File = MailFileEnd::Unsendable;
        return refused();
    }
    held.atFileKnown = deleteAtFile && held.mail.AtFileValid &&
                       mailfile::IdentifyAttachment(held.mail.AtFileName, &held.atFile);
    return true;
}

// After the send: the file deleted or kept by the outcome, and let go.
void FinishStoredMail(HeldMail& held, bool deleteAtFile) {
    MailOutcome& sent = held.sent;
    // Only a refusal's code is looked at (statuses 5, 8, 11, 17): class 5 tells a permanent
    // refusal from a temporary one.
    if (sent.AttachmentOpened)
        held.atFile = sent.AttachmentFile;
    const platform::FILE_INFORMATION* atFileSent =
        held.atFileKnown || sent.AttachmentOpened ? &held.atFile : nullptr;
    if (mailfile::DeletesMailFile(sent.Sent, sent.Status, sent.ReplyCode, sent.PermanentByOffer))
        mailfile::DeleteMailFile(&held.file, held.name,
                                 AttachmentToDelete(held.mail, deleteAtFile, sent), atFileSent,
                                 held.facts);
    mailfile::CloseMailFile(&held.file); // a file kept is let go only now
    static_cast<MailFileFacts&>(sent) = held.facts;
}

// A stored mail's send: the file opened without sharing and read, the mail checked, sent by
// `send` (MAIL_CONTENT*, MailOutcome&, const MessageSource&: the record composed, or a queued
// message as it was prepared) while the file stays open, then the file closed and deleted or kept
// by the outcome.
template <typename Send>
bool SendStoredMailBy(const char16_t* fileName, bool deleteAtFile, MailOutcome* outcome,
                      Send send) {
    HeldMail held;
    if (OpenStoredMail(fileName, deleteAtFile, held)) {
        send(&held.mail, held.sent, held.source);
        FinishStoredMail(held, deleteAtFile);
    }
    if (outcome != nullptr)
        *outcome = held.sent;
    return held.sent.Sent;
}

bool SendStoredFile(const char16_t* fileName, bool deleteAtFile, MailOutcome* outcome) {
    return SendStoredMailBy(fileName, deleteAtFile, outcome,
                            [](MAIL_CONTENT* mail, MailOutcome& sent, const MessageSource& source) {
                                SendMessageWithOutcome(mail, source, &sent);
                            });
}

// What an exception from below leaves of a stored mail: the call ends before the file's fate is
// decided, so the file is kept: at worst it is sent again, never lost.
MailOutcome KeptByFailure() {
    MailOutcome kept;
    kept.File = MailFileEnd::Kept;
    return kept;
}

bool DrainStoredFiles(const char16_t* const* fileNames, size_t count, bool deleteAtFile,
                      MailOutcome* outcomes, StoredMailDoneFn done, void* context) {
    // Each settings file is read once for the whole drain, and again only once it has changed.
    const SettingsReadScope settingsRead;
    // The zone's rules too: each mail's date needs them, and TZ is still read for every mail.
    const platform::ZoneRulesScope zoneRules;
    MailDrain drain;
    size_t sent = 0;
    // Two mails are held at a time: the one whose verdict is awaited, its file still open, and
    // the next, whose send decides it. Each is told in the order of the files.
    HeldMail slots[2];
    HeldMail* awaiting = nullptr;
    size_t awaitingIndex = 0;
    const auto tell = [&](size_t index, const MailOutcome& outcome) {
        if (outcome.Sent)
            ++sent;
        if (outcomes != nullptr)
            outcomes[index] = outcome;
        if (done != nullptr)
            done(context, index, outcome);
    };
    const auto finishAwaiting = [&] {
        if (awaiting == nullptr)
            return;
        FinishStoredMail(*awaiting, deleteAtFile);
        tell(awaitingIndex, awaiting->sent);
        awaiting = nullptr;
    };
    for (size_t i = 0; i < count; ++i) {
        HeldMail& held = &slots[0] == awaiting ? slots[1] : slots[0];
        MailOutcome outcome;
        try {
            if (OpenStoredMail(fileNames[i], deleteAtFile, held)) {
                SendMailInDrain(drain, &held.mail, held.sent, held.source);
                finishAwaiting(); // decided by the send of this one
                if (DrainAwaits(drain, held.sent)) {
                    awaiting = &held;
                    awaitingIndex = i;
                    continue;
                }
                FinishStoredMail(held, deleteAtFile);
            } else {
                DecideAwaited(drain); // this one's fate is told now: the one before it first
                finishAwaiting();
            }
            outcome = held.sent;
        } catch (...) {
            TraceError(u"SendMail(): Error: Unexpected failure; the mail file '%ls' is kept!\n",
                       fileNames[i]);
            EndDrain(drain);
            drain = MailDrain{};
            finishAwaiting();
            outcome = KeptByFailure();
        }
        tell(i, outcome);
    }
    EndDrain(drain);
    finishAwaiting();
    return sent == count;
}

} // namespace

bool SendStoredMail(const char16_t* fileName, bool deleteAtFile, MailOutcome* outcome) {
    const auto failed = [&] {
        if (outcome != nullptr)
            *outcome = KeptByFailure();
    };
    return GuardMailCall(
        u"SendMail()", [&] { return SendStoredFile(fileName, deleteAtFile, outcome); }, failed);
}

bool SMTP_SendMail(unsigned short* FileName, bool DeleteAtFile) {
    // The caller's 16-bit path is the platform's wide string.
    return SendStoredMail(reinterpret_cast<const char16_t*>(FileName), DeleteAtFile, nullptr);
}

bool SendStoredMails(const char16_t* const* fileNames, size_t count, bool deleteAtFile,
                     MailOutcome* outcomes, StoredMailDoneFn done, void* context) {
    const auto failed = [&] {
        if (outcomes != nullptr)
            for (size_t i = 0; i < count; ++i)
                outcomes[i] = KeptByFailure();
    };
    return GuardMailCall(
        u"SendMail()",
        [&] { return DrainStoredFiles(fileNames, count, deleteAtFile, outcomes, done, context); },
        failed);
}

bool SMTP_SendMailFiles(unsigned short* const* FileNames, int32_t Count, bool DeleteAtFile,
                        MAIL_FILE_RESULT* Results) {
    if (Count < 0 || (Count > 0 && FileNames == nullptr))
        return false;
    struct Done {
        MAIL_FILE_RESULT* results;
        static void Take(void* context, size_t index, const MailOutcome& outcome) {
            MAIL_FILE_RESULT* results = static_cast<Done*>(context)->results;
            if (results == nullptr)
                return;
            MAIL_FILE_RESULT& result = results[index];
            result = MAIL_FILE_RESULT{};
            result.Sent = outcome.Sent;
            result.Deleted = outcome.File == MailFileEnd::Deleted;
            result.Status = outcome.Status;
            result.ReplyCode = outcome.ReplyCode;
            static_assert(sizeof result.Reply == sizeof outcome.Reply, "the whole deciding reply");
            std::memcpy(result.Reply, outcome.Reply, sizeof result.Reply);
        }
    } done{Results};
    // The caller's 16-bit paths are the platform's wide strings.
    const auto* names = reinterpret_cast<const char16_t* const*>(FileNames);
    return SendStoredMails(names, static_cast<size_t>(Count), DeleteAtFile, nullptr, Done::Take,
                           &done);
}
