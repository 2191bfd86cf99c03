// smtpmail: the library's extras for its own front end, the smtpmail command, which links the
// library's code and reaches it only through api/: this header and the public ones. Not part of
// the exported interface and not installed.
#pragma once

#include <cstdint>
#include <string>

// Progress of an attachment's send: called on the sending thread after each chunk of the
// attachment has been handed to the connection, with the bytes of the file sent so far and its
// size when it was opened (0 when unknown). Never called for a mail without an attachment.
using SendProgressFn = void (*)(void* context, uint64_t sent, uint64_t total);

// Sets the function (nullptr: none, the default) and the context it is given, for every later
// send of this process.
void SMTP_SetSendProgress(SendProgressFn callback, void* context);

// The trace zones of the library that the calling program carries: `progress` switches the
// progress lines (zone "Default") on, `quiet` the failure lines (zone "Error") off; a false
// leaves that zone as the registry set it.
void SetCommandTraceZones(bool progress, bool quiet);

// The 16-bit form of a UTF-8 path, as the mail-file functions take it (zero-terminated).
std::u16string CommandWidePath(const char* path);

// The host path of a path as the library reads it: a leading '\' is on the device root.
std::string CommandHostPath(const char* path);
