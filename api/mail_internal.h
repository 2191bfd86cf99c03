// smtpmail: the library's extras for its own front end, the smtpmail command, which links the
// library's code. Not part of the exported interface and not installed.
#pragma once

#include <cstdint>

// Progress of an attachment's send: called on the sending thread after each chunk of the
// attachment has been handed to the connection, with the bytes of the file sent so far and its
// size when it was opened (0 when unknown). Never called for a mail without an attachment.
using SendProgressFn = void (*)(void* context, uint64_t sent, uint64_t total);

// Sets the function (nullptr: none, the default) and the context it is given, for every later
// send of this process.
void SMTP_SetSendProgress(SendProgressFn callback, void* context);
