// The system's message texts for the error codes this library can meet: the file, device and
// registry codes of the core services, the codes of the socket library and a few component result
// codes. The texts are the platform's English ones, each ending with "\r\n" as system texts do.
#include "platform/message.h"

#include "platform/error.h"
#include "platform/wide.h"

#include <array>
#include <new>

namespace platform {

namespace {

// Turns an error code into a copy of its English message text that the caller owns. A constant
// table, checked for order at build time, pairs codes with string literals; FormatMessage searches
// it, copies the matching text to the heap and hands the copy out through its pointer argument.
// The caller must give that copy back to LocalFree exactly once, since the two functions share one
// way of allocating. Failures return 0 and leave their reason in the last error.
struct MessageText {
    DWORD code;
    // Points to a string literal, which lives as long as the program and must not be freed or
    // written to. That is why callers receive a copy and not this pointer.
    const WCHAR* text;
};

// The array takes its size from the rows, so adding a code means only inserting its row at the
// right place in ascending order. A long text may be split over several adjacent literals, which
// the language joins into one; keep the space at the end of each piece or two words run together.
constexpr auto kMessages = std::to_array<MessageText>({
    {0, u"The operation completed successfully.\r\n"},
    {2, u"The system cannot find the file specified.\r\n"},
    {3, u"The system cannot find the path specified.\r\n"},
    {4, u"The system cannot open the file.\r\n"},
    {5, u"Access is denied.\r\n"},
    {6, u"The handle is invalid.\r\n"},
    {8, u"Not enough storage is available to process this command.\r\n"},
    {13, u"The data is invalid.\r\n"},
    {18, u"There are no more files.\r\n"},
    {29, u"The system cannot write to the specified device.\r\n"},
    {30, u"The system cannot read from the specified device.\r\n"},
    {31, u"A device attached to the system is not functioning.\r\n"},
    {32, u"The process cannot access the file because it is being used by another process.\r\n"},
    {38, u"Reached the end of the file.\r\n"},
    {50, u"The request is not supported.\r\n"},
    {55, u"The specified network resource or device is no longer available.\r\n"},
    {80, u"The file exists.\r\n"},
    {87, u"The parameter is incorrect.\r\n"},
    {112, u"There is not enough space on the disk.\r\n"},
    {123, u"The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {126, u"The specified module could not be found.\r\n"},
    {127, u"The specified procedure could not be found.\r\n"},
    {145, u"The directory is not empty.\r\n"},
    {206, u"The filename or extension is too long.\r\n"},
    {223, u"The file size exceeds the limit allowed and cannot be saved.\r\n"},
    {234, u"More data is available.\r\n"},
    {267, u"The directory name is invalid.\r\n"},
    {317, u"The system cannot find message text for the message number in the message file.\r\n"},
    {681, u"The create operation stopped after reaching a symbolic link.\r\n"},
    {1460, u"This operation returned because the timeout period expired.\r\n"},
    {10004, u"A blocking operation was interrupted by a call to WSACancelBlockingCall.\r\n"},
    {10009, u"The file handle supplied is not valid.\r\n"},
    {10013, u"An attempt was made to access a socket in a way forbidden by its access "
            u"permissions.\r\n"},
    {10014, u"The system detected an invalid pointer address in attempting to use a pointer "
            u"argument in a call.\r\n"},
    {10022, u"An invalid argument was supplied.\r\n"},
    {10024, u"Too many open sockets.\r\n"},
    {10035, u"A non-blocking socket operation could not be completed immediately.\r\n"},
    {10036, u"A blocking operation is currently executing.\r\n"},
    {10037, u"An operation was attempted on a non-blocking socket that already had an operation "
            u"in progress.\r\n"},
    {10038, u"An operation was attempted on something that is not a socket.\r\n"},
    {10040, u"A message sent on a datagram socket was larger than the internal message buffer or "
            u"some other network limit, or the buffer used to receive a datagram into was "
            u"smaller than the datagram itself.\r\n"},
    {10042, u"An unknown, invalid, or unsupported option or level was specified in a getsockopt "
            u"or setsockopt call.\r\n"},
    {10043, u"The requested protocol has not been configured into the system, or no "
            u"implementation for it exists.\r\n"},
    {10045, u"The attempted operation is not supported for the type of object referenced.\r\n"},
    {10047, u"An address incompatible with the requested protocol was used.\r\n"},
    {10048, u"Only one usage of each socket address (protocol/network address/port) is normally "
            u"permitted.\r\n"},
    {10049, u"The requested address is not valid in its context.\r\n"},
    {10050, u"A socket operation encountered a dead network.\r\n"},
    {10051, u"A socket operation was attempted to an unreachable network.\r\n"},
    {10052, u"The connection has been broken due to keep-alive activity detecting a failure "
            u"while the operation was in progress.\r\n"},
    {10053, u"An established connection was aborted by the software in your host machine.\r\n"},
    {10054, u"An existing connection was forcibly closed by the remote host.\r\n"},
    {10055, u"An operation on a socket could not be performed because the system lacked "
            u"sufficient buffer space or because a queue was full.\r\n"},
    {10056, u"A connect request was made on an already connected socket.\r\n"},
    {10057, u"A request to send or receive data was disallowed because the socket is not "
            u"connected and (when sending on a datagram socket using a sendto call) no address "
            u"was supplied.\r\n"},
    {10058, u"A request to send or receive data was disallowed because the socket had already "
            u"been shut down in that direction with a previous shutdown call.\r\n"},
    {10060, u"A connection attempt failed because the connected party did not properly respond "
            u"after a period of time, or established connection failed because connected host "
            u"has failed to respond.\r\n"},
    {10061, u"No connection could be made because the target machine actively refused it.\r\n"},
    {10064, u"A socket operation failed because the destination host was down.\r\n"},
    {10065, u"A socket operation was attempted to an unreachable host.\r\n"},
    {10091, u"WSAStartup cannot function at this time because the underlying system it uses to "
            u"provide network services is currently unavailable.\r\n"},
    {10092, u"The Windows Sockets version requested is not supported.\r\n"},
    {10093, u"Either the application has not called WSAStartup, or WSAStartup failed.\r\n"},
    {10107, u"A system call that should never fail has failed.\r\n"},
    {11001, u"No such host is known.\r\n"},
    {11002, u"This is usually a temporary error during hostname resolution and means that the "
            u"local server did not receive a response from an authoritative server.\r\n"},
    {11003, u"A non-recoverable error occurred during a database lookup.\r\n"},
    {11004, u"The requested name is valid, but no data of the requested type was found.\r\n"},
    // Component result codes with the high bit set, as drivers and components report them.
    {0x80004001, u"Not implemented\r\n"},
    {0x80004005, u"Unspecified error\r\n"},
    {0x8007000E, u"Not enough memory resources are available to complete this operation.\r\n"},
    {0x80070057, u"The parameter is incorrect.\r\n"},
});

// Kept sorted by code so that a code listed twice is caught at build time.
constexpr bool Sorted() {
    // Starts at 1 because each row is compared with the one before it. The test uses >= so that
    // equal codes fail as well as falling ones: a second row for 87 fails against the first, and
    // 10024 placed before 10022 fails too.
    for (size_t i = 1; i < kMessages.size(); ++i)
        if (kMessages[i - 1].code >= kMessages[i].code)
            return false;
    return true;
}
// Stops the build when a row is out of place, so the check costs nothing at run time.
static_assert(Sorted(), "message table must be sorted by code, each code once");

} // namespace

// Every language gets the English texts: the device's message table has no other.
DWORD FormatMessage(DWORD code, DWORD, WCHAR** text) {
    // This must come before the store below, which writes through the pointer. From that store on,
    // every failure leaves the caller with a null pointer, never a stale one.
    if (text == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    *text = nullptr;
    // A plain scan from the first row; it does not rely on the sorted order. Code 0 is a listed
    // code like the others and yields a text.
    for (const MessageText& message : kMessages) {
        // Only the whole code matches: 0x80070057 finds its own row and is not reduced to 87,
        // though both rows carry the same text.
        if (message.code != code)
            continue;
        const size_t length = wcslen(message.text);
        // One more than the length, for the terminator. The nothrow form gives null when memory
        // runs out, so the failure can be reported as an error code and not as an exception.
        WCHAR* copy = new (std::nothrow) WCHAR[length + 1];
        if (copy == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        // The <= is deliberate: the last pass copies the terminator. For code 80 the text has 18
        // characters including "\r\n", so 19 are allocated and copied, and 18 is returned.
        for (size_t i = 0; i <= length; ++i)
            copy[i] = message.text[i];
        *text = copy;
        // Counts characters, not bytes, and leaves out the terminator. No text in the table is
        // empty, so a successful call never returns 0. The last error is not changed on this path.
        return static_cast<DWORD>(length);
    }
    // Reached only when no row has the code, for example 1; nothing has been allocated by then.
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
}

// Takes only a pointer that FormatMessage handed out, or null, which does nothing. The cast back
// to WCHAR matters because delete[] must see the type that new[] allocated; memory from another
// allocator, or a pointer moved along the text, must not be passed.
void LocalFree(void* memory) {
    delete[] static_cast<WCHAR*>(memory);
}

} // namespace platform
