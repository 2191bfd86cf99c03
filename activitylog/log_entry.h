// The activity log: one row of the table v5Log per mail sent (SMTP_Log2v5Log in
// include/smtpmail/mail_content.h), written through the database driver client.
#pragma once

#include "activitylog/driver_client.h"

#include <cstddef>
#include <span>

// The log text: "Mail sent from <sender> to <recipients>: <subject>", cut after this many
// characters, so that the statement stays within STATEMENT_MAX without quotes to double.
inline constexpr size_t LOG_TEXT_MAX = 210;
// The INSERT statement: 59 characters of its own, the 19 of the timestamp, the client name and
// the text, quotes doubled; at most this many characters and a terminator.
inline constexpr size_t STATEMENT_MAX = 299;
// "YYYY.MM.DD.HH.MM.SS" and its terminator.
inline constexpr size_t LOG_TIME_MIN_BUFFER = 20;
inline constexpr size_t LOG_TIME_BUFFER = 32;

// Writes the current UTC time as "YYYY.MM.DD.HH.MM.SS", zero-terminated. False (nothing
// written) when `out` holds fewer than LOG_TIME_MIN_BUFFER bytes.
bool FormatLogTime(std::span<char> out);

// Forms the statement that stores one row (TIME, CLIENT, TEXT) in `out`. Every single quote of
// a value is doubled; when doubling would make the statement longer than STATEMENT_MAX, the text
// is cut further, before a character, never between the two quotes of a pair. False (the row is
// refused) when `out` is smaller than STATEMENT_MAX + 1 or the time and client name alone do not
// leave the statement within STATEMENT_MAX.
bool FormatLogStatement(std::span<char> out, const char* time, const char* client,
                        const char* text);

// Sends one row with the current time, the client's ClientName ("----" when null) and `text`, and
// waits for the driver's last response. The driver's answer is not looked at.
void WriteLogRow(SqlDriverClient& client, const char* text);
