// The queued message: a mail file of a second kind, holding an envelope and a whole message as
// its writer made it (a program's mail handed to the command), to be sent as it stands.
//
// Its first line tells it apart from the mail file of fields (mail_file_format.h): a reader of
// that layout takes the line's bytes for length words of more than 512 MiB each, beyond any
// file this writer makes (QUEUED_MESSAGE_LIMIT), and refuses the file as damaged. Then one
// envelope line each, "key: value", and an empty line:
//
//   smtpmail queued message, layout 1
//   settings: \smtp.ini          the settings file of the send
//   from: dev@ctrl.test          the envelope sender
//   to: ann@b.test               one line per recipient, in order
//   notify: SUCCESS,FAILURE      delivery status notifications asked for (optional)
//   ret: HDRS                    what a notification returns of the mail (optional)
//   envid: QUEUE%2B7             the envelope identifier, as xtext (optional)
//   subject: Cron <root@ctrl>    the Subject, for listings and the activity log (optional)
//   body: 8bit                   7bit or 8bit
//   size: 00000000000000002048   the message's bytes that follow, 20 digits
//
// then the message, every line ended CR LF, without dot-stuffing, up to the end of the file.
// A file whose size is not the envelope's and the message's is damaged (a write cut short).
#pragma once

#include "platform/types.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace mailfile {

inline constexpr std::string_view QUEUED_SIGNATURE = "smtpmail queued message, layout 1\n";

// The largest message a queued mail file holds (80 MiB): a mail far beyond what servers take (their
// SIZE limits run to tens of MiB), and far below the 512 MiB that keeps the first line a length
// word beyond the file for the older reader.
inline constexpr uint64_t QUEUED_MESSAGE_LIMIT = uint64_t{80} * 1024 * 1024;
// The longest envelope block, with every recipient: the reader takes no more into memory.
inline constexpr size_t QUEUED_ENVELOPE_LIMIT = size_t{256} * 1024;

// The envelope of a queued message, as written and as read back (then each text points into
// QueuedMail::Storage, zero-terminated).
struct QueuedEnvelope {
    std::string_view settings{};
    std::string_view sender{};
    // The recipients, each followed by ';' but the last: the record's Recipient field.
    std::string_view recipients{};
    std::string_view notify{}, ret{}, envid{}, subject{};
    bool eightBit = false;
    uint64_t size = 0; // the message's bytes
};

// Whether `first` (the first bytes of a file, at least the signature's length) begins a queued
// message.
bool IsQueuedMailFile(std::span<const char> first);

// A queued message being written: created without sharing under its final name, so that no
// sender opens it before it is complete.
struct QueuedMailWriter {
    platform::HANDLE file = platform::INVALID_HANDLE_VALUE;
    const platform::WCHAR* name = nullptr;
    uint64_t sizeAt = 0;  // where the size's digits stand
    uint64_t bodyAt = 0;  // where the body's kind stands
    uint64_t written = 0; // message bytes written so far
};

// Creates the file (never replacing one) and writes its first line and envelope, the size and
// the body's kind yet to come. False, with its Error line, when the file cannot be created or
// written or a text holds a line break; nothing is left behind.
bool CreateQueuedMailFile(const platform::WCHAR* name, const QueuedEnvelope& envelope,
                          QueuedMailWriter& writer);
// Appends bytes of the message; false when the write fails or the message grows beyond
// QUEUED_MESSAGE_LIMIT (the file is then still open: abandon it).
bool WriteQueuedMessage(QueuedMailWriter& writer, std::string_view bytes);
// Writes the size and the body's kind into the envelope, flushes the file through to the storage
// medium (unless `flush` is false: a file that is sent at once and deleted needs none; it is
// flushed with FlushQueuedMailFile once it is kept) and closes it. False, with its Error line,
// when any of it fails; the file is then gone.
bool FinishQueuedMailFile(QueuedMailWriter& writer, bool eightBit, bool flush = true);
// Flushes the closed file `name` through to the storage medium; false, with its Error line, when
// it cannot be opened or flushed.
bool FlushQueuedMailFile(const platform::WCHAR* name);
// Removes the file that could not be finished, then closes it.
void AbandonQueuedMailFile(QueuedMailWriter& writer);

// A queued message read back: its envelope, and the open file placed at the message's start.
struct QueuedMail {
    QueuedEnvelope envelope;
    std::unique_ptr<char[]> Storage;
};

// Room for why a queued message was not read.
inline constexpr size_t QUEUED_PROBLEM_SIZE = 160;

// Reads the envelope of the queued message open in `file` (from its start) and leaves the file
// at the message's first byte. False, with the reason in `problem`, when it is damaged: no
// signature, an envelope beyond its bound or without its empty line, a line that is no envelope
// line, no sender or recipient, or a size that is not the rest of the file.
bool ReadQueuedMailFile(platform::HANDLE file, QueuedMail& mail, std::span<char> problem);

} // namespace mailfile
