// The DATA sink: the mail data as the DATA command carries it over the connection. A mail sink
// with the rules of RFC 5321 (every line end CR LF, 2.3.8; a leading dot doubled, 4.5.2) whose
// flush sends the stage on the connection, marked "more follows" for every piece but the last,
// and whose end is the terminating line (4.1.1.4).
#pragma once

#include "message/mail_sink.h"
#include "smtp/connection.h"

#include <span>
#include <string_view>

// The terminating line, behind the CR LF that ends the mail's last line.
inline constexpr std::string_view DATA_TERMINATOR = "\r\n.\r\n";
// The end of a mail in BDAT chunks: the CR LF that the terminating line's first one stands for
// after DATA (the end of the mail's last line, RFC 5321, 4.1.1.4), so that the server gets the
// same mail either way and the size counted for it (RFC 1870, 4) is the size sent.
inline constexpr std::string_view CHUNKED_DATA_END = "\r\n";

struct DataSink : MailSink {};

// The sink at the start of a mail's data on `connection`, staging in `stage`.
void BeginDataSink(DataSink& data, SmtpConnection& connection, std::span<char> stage);

// The last of the mail data staged and the terminating line, in one send. False when it failed.
bool EndDataSink(DataSink& data);
