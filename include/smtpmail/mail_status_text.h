// The status codes of MailStatus in words: their names, what happened, and what a caller should
// do about it. One table, indexed by the code.
#pragma once

#include "mail_content.h"

#include <array>
#include <string_view>

// Turns a status code into fixed English texts by using the code itself as an index into a
// constant table. Each row repeats its own code, which the lookup doesn't read; it lets a
// compile-time pass prove that row and index agree, so a lookup needs no search. The views refer
// to string literals, so they stay valid for the whole run and nobody frees them.
struct MailStatusText {
    MailStatus code;
    std::string_view name;    // the enumerator's name
    std::string_view meaning; // what happened, for a person
    std::string_view action;  // what the caller should do about it
};

// Row order is the rule here: the row for code n must be element n. A new status needs its row at
// that position and a larger array size. With a row left out, the array still has 20 elements and
// the last is zero-filled. Long texts are split into adjacent literals, which join without a
// separator, so the blank before a closing quote belongs to the sentence.
inline constexpr std::array<MailStatusText, 20> MAIL_STATUS_TEXTS{{
    {MAILSTAT_NONE, "MAILSTAT_NONE", "the send has not ended",
     "nothing: a finished send never ends with it"},
    {MAILSTAT_SETTINGS_ERROR, "MAILSTAT_SETTINGS_ERROR",
     "the settings file lacks CLIENT_NAME or MAILSERVER_IP_ADDRESS, or cannot be read",
     "fix the settings file; sending again unchanged cannot succeed"},
    {MAILSTAT_LOGON_FAILED, "MAILSTAT_LOGON_FAILED",
     "no session with the server: it could not be reached, refused the greeting or the login",
     "check the server address, the network and USER/PASSWORD; try again later"},
    {MAILSTAT_MAILFROM_SEND_FAILED, "MAILSTAT_MAILFROM_SEND_FAILED",
     "the sender could not be sent (connection lost, or the address holds a line break, an angle "
     "bracket, a blank or a control character, or is too long)",
     "try again later; check the sender address"},
    {MAILSTAT_MAILFROM_NO_REPLY, "MAILSTAT_MAILFROM_NO_REPLY",
     "the server did not answer the sender", "try again later"},
    {MAILSTAT_MAILFROM_REJECTED, "MAILSTAT_MAILFROM_REJECTED", "the server refused the sender",
     "use a sender address that the server accepts"},
    {MAILSTAT_RCPT_SEND_FAILED, "MAILSTAT_RCPT_SEND_FAILED",
     "a recipient could not be sent (connection lost, or the address holds a line break, an angle "
     "bracket, a blank or a control character, or is too long)",
     "try again later; check the recipient addresses"},
    {MAILSTAT_RCPT_NO_REPLY, "MAILSTAT_RCPT_NO_REPLY", "the server did not answer a recipient",
     "try again later"},
    {MAILSTAT_RCPT_REJECTED, "MAILSTAT_RCPT_REJECTED", "the server refused the recipient",
     "correct the last recipient address"},
    {MAILSTAT_DATA_SEND_FAILED, "MAILSTAT_DATA_SEND_FAILED", "the DATA command could not be sent",
     "try again later"},
    {MAILSTAT_DATA_NO_REPLY, "MAILSTAT_DATA_NO_REPLY", "the server did not answer DATA",
     "try again later"},
    {MAILSTAT_DATA_REJECTED, "MAILSTAT_DATA_REJECTED", "the server refused to take the mail's data",
     "check the recipients and the server's policy"},
    {MAILSTAT_HEADER_SEND_FAILED, "MAILSTAT_HEADER_SEND_FAILED", "the header could not be sent",
     "try again later"},
    {MAILSTAT_BODY_SEND_FAILED, "MAILSTAT_BODY_SEND_FAILED", "the body could not be sent",
     "try again later"},
    {MAILSTAT_ATTACHMENT_FAILED, "MAILSTAT_ATTACHMENT_FAILED", "the attachment could not be sent",
     "try again later"},
    {MAILSTAT_TERMINATOR_SEND_FAILED, "MAILSTAT_TERMINATOR_SEND_FAILED",
     "the end of the mail could not be sent", "try again later"},
    {MAILSTAT_RESULT_NO_REPLY, "MAILSTAT_RESULT_NO_REPLY",
     "the server did not give its verdict on the mail", "try again later"},
    {MAILSTAT_MESSAGE_REJECTED, "MAILSTAT_MESSAGE_REJECTED", "the server refused the mail",
     "check the mail's content and size against the server's policy"},
    {MAILSTAT_LOGOFF_FAILED, "MAILSTAT_LOGOFF_FAILED",
     "the server accepted the mail, but the session did not end cleanly",
     "do not send it again: it has been delivered"},
    {MAILSTAT_SENT, "MAILSTAT_SENT", "the mail was sent", "nothing"},
}};

// Compares each row's code with its position. If rows 7 and 8 were swapped, it would stop at i =
// 7, where the code is 8. A missing row shows too: the zero-filled last element has code 0 at
// index 19.
constexpr bool StatusTableInOrder() {
    for (size_t i = 0; i < MAIL_STATUS_TEXTS.size(); ++i)
        if (MAIL_STATUS_TEXTS[i].code != static_cast<int>(i))
            return false;
    return true;
}
// Stops the build on a misplaced row, which would otherwise give a valid code another code's
// texts.
static_assert(StatusTableInOrder(), "MAIL_STATUS_TEXTS is indexed by the status code");

// The entry for `code`, or null for a value outside 0 to 19.
constexpr const MailStatusText* FindMailStatusText(int code) {
    // The size is cast to int so that both comparisons are signed. Codes -1 and 20 both give null.
    if (code < 0 || code >= static_cast<int>(MAIL_STATUS_TEXTS.size()))
        return nullptr;
    // The cast is harmless now that negative codes are gone. Code 8 yields the
    // MAILSTAT_RCPT_REJECTED row; the pointer leads into the constant table, so the caller must
    // not free it.
    return &MAIL_STATUS_TEXTS[static_cast<size_t>(code)];
}
