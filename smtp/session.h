// The SMTP connection: the process-wide session, the send and receive primitives and the reply
// classes.
#pragma once

#include "platform/winsock.h"

#include <cstdint>

inline constexpr uint16_t SMTP_PORT = 2525;

inline constexpr int SMTP_OK = 2;
inline constexpr int SMTP_WAITING_FOR_DATA = 3;

// Every command and mail text is formatted in CommandBuffer; every reply lands in ReplyBuffer.
// 10000 bytes each, zero byte included. A reply keeps at most REPLY_TEXT_MAX bytes; the rest of a
// longer reply is read and dropped.
inline constexpr int SMTP_BUFFER_SIZE = 10000;
inline constexpr int REPLY_TEXT_MAX = SMTP_BUFFER_SIZE - 1;

struct SmtpSessionRecord {
    platform::SOCKET Socket = platform::INVALID_SOCKET;
    char CommandBuffer[SMTP_BUFFER_SIZE];
    char ReplyBuffer[SMTP_BUFFER_SIZE];
};
extern SmtpSessionRecord SmtpSession;

// Which bound a network wait gets when the settings give no TIMEOUT (RFC 5321, 4.5.3.2).
enum class Wait {
    Command,    // connect, the greeting and every command's reply: 5 minutes
    DataReply,  // the reply to DATA: 2 minutes
    DataBlock,  // each send of mail data: 3 minutes
    FinalReply, // the reply after the terminating line: 10 minutes
};
// The bound in milliseconds: MailSettings.TIMEOUT seconds when set, otherwise the default above.
uint32_t WaitMilliseconds(Wait wait);

bool WSA_Startup();

// The first steps of SMTP_Logon: socket library, socket, address, connect to `server`:SMTP_PORT.
// Writes its own failure lines; on failure a created socket stays open.
bool SMTP_Connect(const char* server);

// Every send and receive below is bounded as a whole by WaitMilliseconds(wait) (the connect by
// Wait::Command); a call that runs out of time fails like any failed call, with the platform's
// WSAETIMEDOUT in its line.

// Sends `length` bytes of `data`, all of them, offering the rest again after a partial send.
// `more`: further mail data follows at once (sent with MSG_MORE_DATA).
bool send2smtp(const char* data, int32_t length, Wait wait = Wait::Command, bool more = false);
// The same for the password line: the progress line shows none of the data.
bool send2smtpSecret(const char* data, int32_t length);

// Receives one whole reply into `buffer` (SMTP_BUFFER_SIZE bytes), zero-terminated: up to and
// including a line that is not a continuation line ("ddd-"). True also for the empty reply of a
// connection that the server closed before sending anything; a close after some bytes ends the
// reply with what came. A complete line of any other shape ends the reply too.
bool readfromsmtp(char* buffer, Wait wait = Wait::Command);

// 2, 3, 4 or 5 from the first byte of `reply`; -1 for anything else, the empty reply included.
int responseclass(const char* reply);

// Closes SmtpSession.Socket when one is open; nothing otherwise.
void SMTP_CloseConnection();
