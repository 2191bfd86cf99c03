// A message handed in whole by another program (the command's sendmail interface): stored as it
// streams in as a queued mail file in the outbox, under a name that no drain takes, then sent at
// once as the outbox's drain sends it (one session, the same fate); kept in the outbox under its
// queue name when it may go later. Not part of the exported interface and not installed.
#pragma once

#include "diag/mail_outcome.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What the program asked for.
struct SubmissionRequest {
    std::string settingsFile = "\\smtp.ini"; // the settings (a device path, or a host path)
    std::vector<std::string> recipients;     // the addresses given as arguments
    bool recipientsFromHeader = false;       // and those of To, Cc and Bcc
    bool dotEnds = true;                     // a line of a lone '.' ends the message
    std::string sender;                      // the envelope sender; empty: the From field's
    std::string fullName;                    // the display name of an added From field
    // Delivery status notifications (RFC 3461), when the server offers DSN: NOTIFY ("NEVER" or a
    // list of SUCCESS, FAILURE, DELAY), RET ("FULL" or "HDRS") and ENVID (as given, not xtext).
    std::string notify, ret, envid;
    // A folder to store the message in while it is sent when the outbox cannot take it (a host
    // path, such as the temporary folder); a mail that may go later cannot be kept there.
    std::string spareFolder;
};

// How a message ended before its send.
enum class SubmissionEnd {
    Stored,      // stored whole: ready to send
    Usage,       // the request lacks what the message needs (no recipient, no sender)
    BadMessage,  // the message cannot be taken (an address field that is no address list)
    TooLarge,    // beyond the bound
    CannotStore, // neither the outbox nor the spare folder can take it
};

struct SubmittedMessageState; // the message under way (its header, the sink, the file)

struct SubmittedMessage {
    SubmittedMessage();
    ~SubmittedMessage(); // a file still open is removed
    SubmittedMessage(const SubmittedMessage&) = delete;
    SubmittedMessage& operator=(const SubmittedMessage&) = delete;
    SubmissionRequest request;
    std::unique_ptr<SubmittedMessageState> state;
    std::string problem;   // why it ended other than Stored, in words
    std::string outbox;    // the outbox folder as the settings name it (device path)
    std::string spoolFile; // where the message is stored while it is sent
    bool inOutbox = false; // spoolFile is in the outbox
    uint64_t inputBytes = 0;
};

// The bound of a message read from a program, in bytes of input, and its words.
uint64_t SubmissionLimit();
std::string SubmissionLimitText();

// Starts the message: reads what the settings say of it (OUTBOX, SENDER, CLIENT_NAME).
void BeginSubmittedMessage(SubmittedMessage& message, SubmissionRequest request);
// Takes the next bytes of the input; false once the message has ended other than Stored (its
// end is then EndSubmittedMessage's).
bool PutSubmittedMessage(SubmittedMessage& message, std::string_view bytes);
// Ends the input and the stored file.
SubmissionEnd EndSubmittedMessage(SubmittedMessage& message);

// What became of a stored message.
struct SubmissionResult {
    MailOutcome outcome;    // the send's
    bool queued = false;    // kept in the outbox, as queuedFile, for a later drain
    bool lost = false;      // it may go later, but nothing could keep it: not stored
    std::string queuedFile; // device or host path
};

// Sends the stored message at once (the drain's one session and fate), then keeps it in the
// outbox under its queue name when it may go later.
SubmissionResult SendSubmittedMessage(SubmittedMessage& message);

// ---- the outbox --------------------------------------------------------------------------------

// The outbox folder that the settings file names (OUTBOX, by default "\outbox").
std::string OutboxOf(const std::string& settingsFile);

// One file of the outbox, as a listing shows it.
struct QueueEntry {
    bool readable = false; // false: damaged, or held by a sender now (problem says which)
    bool queuedMessage = false;
    std::string problem;
    std::string sender, recipients, subject; // recipients joined by ';'
    uint64_t size = 0;                       // the message's bytes (or the body's)
};

// Reads the envelope of the mail file `fileName` (wide, zero-terminated) without sending it.
QueueEntry ReadQueueEntry(const char16_t* fileName);
