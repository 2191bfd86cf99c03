// Where a composed mail goes: a mail sink, a fixed stage with a flush hook.
//
// Every byte of a mail passes the sink's rules in the order it is put, across every put of one
// mail: every line ends CR LF (RFC 5321, 2.3.8: a bare CR or a bare LF becomes CR LF, also when
// CR and LF arrive in two pieces), and, for the SMTP DATA command, a '.' that begins a line is
// doubled (RFC 5321, 4.5.2). Bytes are staged and handed to the flush hook when the stage is full
// and when the mail ends, so a text of any length goes out in as many flushes as it needs, and the
// pieces that the composer puts are joined into few large ones. What the hook does with them is
// the sink's kind: the SMTP DATA sink sends them, the counting sink counts them, a test's memory
// sink keeps them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Hands `bytes` on; `more`: more of the mail follows (false for the last flush of a mail). False
// when they could not be taken (a failed send): the put that flushed fails with it.
using SinkFlush = bool (*)(void* context, std::string_view bytes, bool more);

struct MailSink {
    std::span<char> stage; // fixed storage of the sink's holder; at least 8 bytes
    SinkFlush flush = nullptr;
    void* context = nullptr;
    bool dotStuffing = true; // double a leading dot: the SMTP DATA command's transparency
    // Where the rules stand: reset by SinkBegin, carried across every put of one mail.
    size_t staged = 0;     // bytes waiting in the stage
    bool lineStart = true; // the next byte begins a line
    bool afterCR = false;  // the last byte put was a CR: an LF that follows belongs to it
    // Bytes counted without being put (SinkAddCounted), for a sink that only counts.
    uint64_t addedCount = 0;
};

// A sink at the start of a mail: nothing staged, at the start of a line.
void SinkBegin(MailSink& sink);

// Appends bytes of the mail; flushes a full stage (as followed by more). False when a flush
// failed.
bool SinkPut(MailSink& sink, std::string_view bytes);

// Appends text that the rules leave as it stands: whole lines, each ended by CR LF, none beginning
// with '.', and no other CR or LF (the text of Base64Encode). Staged in one copy, without the
// search for line ends that SinkPut makes at every line; the bytes are those that SinkPut would
// give for the same text. False when a flush failed.
bool SinkPutLines(MailSink& sink, std::string_view lines);

// Appends bytes that no rule touches: the content of a binary part (RFC 3030, 3), any octets,
// bare CR and LF and lines of any length among them. Only for a sink without transparency (the
// BDAT chunks of a server that takes BINARYMIME). What follows begins as if after a line's middle:
// a CR that ended these bytes takes no LF of the next put. False when a flush failed.
bool SinkPutBytes(MailSink& sink, std::string_view bytes);

// Adds `bytes` to what a counting sink counts without putting them: a text that need not be made
// to be measured (an attachment's base64 text, known by the file's size). Staged bytes are not
// affected; a sink that sends never gets such a call.
inline void SinkAddCounted(MailSink& sink, uint64_t bytes) {
    sink.addedCount += bytes;
}

// Ends the mail: appends `terminator` unchanged (the DATA command's "\r\n.\r\n"; none for a mail
// counted or kept) and flushes what is staged as the last piece of the mail.
bool SinkEnd(MailSink& sink, std::string_view terminator);
// Ends the mail as SinkEnd does but keeps its last piece, the terminator with it, in the stage
// (stage[0, staged)) for the holder to send with what follows. False when a flush failed.
bool SinkEndStaged(MailSink& sink, std::string_view terminator);

// A sink that counts: the exact number of bytes that the DATA sink would send for the same mail
// before its terminating line, without sending any. Its stage is small: the count is all it keeps.
struct CountingSink {
    static constexpr size_t STAGE_SIZE = 512;
    char stage[STAGE_SIZE];
    uint64_t count = 0;
    MailSink sink;
    CountingSink();
    CountingSink(const CountingSink&) = delete;
    CountingSink& operator=(const CountingSink&) = delete;
};

// A string of the mail record as a view. The record's strings are required; an absent one is
// taken as empty rather than read.
inline std::string_view MailText(const char* text) {
    return text != nullptr ? std::string_view(text) : std::string_view{};
}

// `text` without the blanks (space, TAB) around it.
inline std::string_view TrimBlanks(std::string_view text) {
    constexpr std::string_view blanks = " \t";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The next address of a recipient field (addresses separated by ';' or ','), with the blanks
// around it dropped, from the front of `rest`, which is left holding what follows; empty pieces
// are skipped. False when no address is left.
inline bool NextRecipient(std::string_view& rest, std::string_view& address) {
    while (!rest.empty()) {
        const size_t cut = rest.find_first_of(";,");
        address = TrimBlanks(rest.substr(0, cut));
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        if (!address.empty())
            return true;
    }
    return false;
}
