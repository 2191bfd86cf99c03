// The system's message texts: every code the platform defines has one, and others have none.
#include "platform/error.h"
#include "platform/message.h"
#include "platform/winsock.h"

#include <gtest/gtest.h>

#include <string>

using namespace platform;

namespace {

// Checks the general shape of the text for each listed code, then the exact wording and length of
// two of them.
TEST(FormatMessage, EveryPlatformCodeHasATextEndingInCrLf) {
    // A code added to the platform has to be added here by hand, or its text goes unchecked.
    const DWORD codes[] = {
        ERROR_SUCCESS,
        ERROR_FILE_NOT_FOUND,
        ERROR_PATH_NOT_FOUND,
        ERROR_TOO_MANY_OPEN_FILES,
        ERROR_ACCESS_DENIED,
        ERROR_INVALID_HANDLE,
        ERROR_NOT_ENOUGH_MEMORY,
        ERROR_WRITE_FAULT,
        ERROR_READ_FAULT,
        ERROR_SHARING_VIOLATION,
        ERROR_HANDLE_EOF,
        ERROR_NOT_SUPPORTED,
        ERROR_DEV_NOT_EXIST,
        ERROR_FILE_EXISTS,
        ERROR_INVALID_PARAMETER,
        ERROR_DISK_FULL,
        ERROR_INVALID_NAME,
        ERROR_DIR_NOT_EMPTY,
        ERROR_FILENAME_EXCED_RANGE,
        ERROR_FILE_TOO_LARGE,
        ERROR_DIRECTORY,
        ERROR_MR_MID_NOT_FOUND,
        ERROR_GEN_FAILURE,
        ERROR_TIMEOUT,
        WSAEINTR,
        WSAEBADF,
        WSAEACCES,
        WSAEFAULT,
        WSAEINVAL,
        WSAEMFILE,
        WSAEWOULDBLOCK,
        WSAEINPROGRESS,
        WSAEALREADY,
        WSAENOTSOCK,
        WSAEMSGSIZE,
        WSAENOPROTOOPT,
        WSAEPROTONOSUPPORT,
        WSAEOPNOTSUPP,
        WSAEAFNOSUPPORT,
        WSAEADDRINUSE,
        WSAEADDRNOTAVAIL,
        WSAENETDOWN,
        WSAENETUNREACH,
        WSAENETRESET,
        WSAECONNABORTED,
        WSAECONNRESET,
        WSAENOBUFS,
        WSAEISCONN,
        WSAENOTCONN,
        WSAESHUTDOWN,
        WSAETIMEDOUT,
        WSAECONNREFUSED,
        WSAEHOSTDOWN,
        WSAEHOSTUNREACH,
        WSASYSNOTREADY,
        WSAVERNOTSUPPORTED,
        WSANOTINITIALISED,
        WSASYSCALLFAILURE,
        WSAHOST_NOT_FOUND,
        WSATRY_AGAIN,
        WSANO_RECOVERY,
        WSANO_DATA,
    };
    for (const DWORD code : codes) {
        // Starts at null for each code, so a pointer left from the round before cannot pass the
        // check below.
        WCHAR* text = nullptr;
        const DWORD length = FormatMessage(code, LANG_USER_DEFAULT, &text);
        // Has to stop the test, because building the string from a null pointer would be
        // undefined.
        ASSERT_NE(text, nullptr) << code;
        // Copied so that the checks do not depend on the buffer, which is released at the end of
        // the round.
        const std::u16string got(text);
        EXPECT_EQ(length, got.size()) << code;
        // The required ending is three characters long, so a longer text has at least one
        // character of message before it.
        EXPECT_GT(got.size(), 3u) << code;
        EXPECT_TRUE(got.ends_with(u".\r\n")) << code;
        LocalFree(text);
    }
    WCHAR* text = nullptr;
    // 17 characters and the line ending make 19. This text has no full stop, so the code would
    // fail the loop above.
    ASSERT_EQ(FormatMessage(0x80004005, LANG_USER_DEFAULT, &text), 19u); // a high-bit code
    EXPECT_EQ(std::u16string(text), u"Unspecified error\r\n");
    LocalFree(text);
    // The pointer still holds the released buffer's address here, and the call replaces it. The
    // length is 42 characters plus the line ending.
    EXPECT_EQ(FormatMessage(2, LANG_USER_DEFAULT, &text), 44u);
    EXPECT_EQ(std::u16string(text), u"The system cannot find the file specified.\r\n");
    LocalFree(text);
}

TEST(FormatMessage, UnknownCodeHasNoText) {
    for (const DWORD code : {12345u, 0xDEAD0001u, 0xFFFFFFFFu}) {
        // A non-null start value proves that the failing call itself sets the pointer to null; it
        // must never be read or released.
        WCHAR* text = reinterpret_cast<WCHAR*>(1);
        // Cleared first, so the error checked below can only come from this call.
        SetLastError(0);
        EXPECT_EQ(FormatMessage(code, LANG_USER_DEFAULT, &text), 0u);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    }
    LocalFree(nullptr); // releasing nothing is allowed, as after a failed look-up
}

} // namespace
