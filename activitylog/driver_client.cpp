// The client of the database stream device (see driver_client.h).
#include "activitylog/driver_client.h"

#include "diag/trace.h"
#include "platform/device.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/time.h"

#include <array>
#include <cstring>

namespace {

constexpr const platform::WCHAR* DEVICE_NAME = u"SQL0:";
constexpr const platform::WCHAR* DEVICE_PREFIX = u"SQL";
constexpr platform::DWORD DEVICE_INDEX = 0;
constexpr const platform::WCHAR* DRIVER_LIBRARY = u"DbEngine.dll";

// After the registration the driver may need a moment to come up: three more opens, each failed
// one followed by a pause.
constexpr int OPEN_RETRIES = 3;
constexpr platform::DWORD OPEN_RETRY_PAUSE_MS = 100;
// A failed read is followed by 10 ms in ReadResponse and 10 ms more in the wait.
constexpr platform::DWORD READ_FAILURE_PAUSE_MS = 10;

constexpr size_t STATE_OFFSET = offsetof(DriverRecord, State);
constexpr size_t FLAGS_OFFSET = offsetof(DriverRecord, Flags);
constexpr char STATE_OPEN = static_cast<char>(0xFF);

// A 32-bit field of the record, least significant byte first.
void PutDeviceWord(unsigned char* field, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        field[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The one failure line of a device that never opened. When the registration could not load the
// driver's file, the opens failed only for want of the device: the line names the file and the
// folders searched instead of the open's error.
void TraceDeviceMissing(platform::DWORD registrationError, platform::DWORD openError) {
    if (!ZoneOn(ZONE_ERROR))
        return;
    if (registrationError == platform::ERROR_MOD_NOT_FOUND ||
        registrationError == platform::ERROR_PROC_NOT_FOUND) {
        std::array<char, platform::DRIVER_LOAD_REPORT_MAX + 1> report{};
        platform::DriverLoadReport(DRIVER_LIBRARY, report);
        if (report[0] != 0) {
            TraceSysError(registrationError, u"RegisterDevice(SQL0:, DbEngine.dll): %hs",
                          report.data());
            return;
        }
    }
    TraceSysError(openError, u"CreateFile(SQL0:)");
}

platform::HANDLE OpenDevice() {
    return platform::CreateFile(DEVICE_NAME, platform::GENERIC_READ | platform::GENERIC_WRITE,
                                platform::FILE_SHARE_NONE, platform::OPEN_EXISTING,
                                platform::FILE_ATTRIBUTE_NORMAL);
}

} // namespace

SqlDriverClient::SqlDriverClient() : ResponseText(ResponseBuffer + DRIVER_HEADER_SIZE) {
    platform::InitializeCriticalSection(&Lock);
    std::memset(ResponseBuffer, 0, sizeof ResponseBuffer);

    platform::HANDLE device = OpenDevice();
    if (device == platform::INVALID_HANDLE_VALUE) {
        // The opens below tell whether the device is there, whatever the registration returns;
        // its error only names the cause when they fail. It is never undone, so later clients
        // find the device at once.
        const platform::DWORD registrationError =
            platform::RegisterDevice(DEVICE_PREFIX, DEVICE_INDEX, DRIVER_LIBRARY, 0) == 0
                ? platform::GetLastError()
                : platform::ERROR_SUCCESS;
        platform::DWORD error = platform::ERROR_SUCCESS;
        for (int attempt = 0; attempt < OPEN_RETRIES; ++attempt) {
            device = OpenDevice();
            if (device != platform::INVALID_HANDLE_VALUE)
                break;
            error = platform::GetLastError();
            platform::Sleep(OPEN_RETRY_PAUSE_MS);
        }
        if (device == platform::INVALID_HANDLE_VALUE) {
            TraceDeviceMissing(registrationError, error);
            Device = 0;
            return;
        }
    }
    Device = device;
    ResponseBuffer[STATE_OFFSET] = STATE_OPEN;
}

SqlDriverClient::~SqlDriverClient() {
    // A request still pending here was left by an exception out of the driver: its lock is
    // still held by this thread, and a lock is not deleted while held.
    if (RequestPending) {
        RequestPending = false;
        platform::LeaveCriticalSection(&Lock);
    }
    if (Device != 0)
        platform::CloseHandle(Device);
    platform::DeleteCriticalSection(&Lock);
}

bool SqlDriverClient::IsConnected() const {
    return Device != 0 && ResponseBuffer[STATE_OFFSET] == STATE_OPEN;
}

bool SqlDriverClient::SendRequest(uint32_t param1, uint32_t param2, const char* text) {
    platform::EnterCriticalSection(&Lock);
    RequestPending = true;
    LastResponse = false;
    RequestTime = platform::GetTickCount64();
    if (WriteRequest(param1, param2, text))
        return true;
    RequestPending = false;
    platform::LeaveCriticalSection(&Lock);
    return false;
}

bool SqlDriverClient::WriteRequest(uint32_t param1, uint32_t param2, const char* text) {
    if (Device == 0)
        return false;
    const size_t length = text != nullptr ? std::strlen(text) : 0;
    if (text == nullptr || length > REQUEST_TEXT_MAX) {
        TraceError(u"WriteRequest(): Error: Request of %u characters refused, at most %u fit!\n",
                   static_cast<unsigned>(length), static_cast<unsigned>(REQUEST_TEXT_MAX));
        return false;
    }
    // The header is laid out field by field in the device's byte order (little-endian), so a
    // host of either order writes the same bytes; the zeros stand for Reserved, Flags and Spare.
    std::array<unsigned char, DRIVER_RECORD_SIZE> request{};
    PutDeviceWord(request.data() + offsetof(DriverRecord, Param1), param1);
    PutDeviceWord(request.data() + offsetof(DriverRecord, Param2), param2);
    request[offsetof(DriverRecord, State)] = 0xFF;
    std::memcpy(request.data() + DRIVER_HEADER_SIZE, text, length);
    LastResponse = false;

    // One write carries the whole request; the text's terminator is not part of it.
    const platform::DWORD size = static_cast<platform::DWORD>(DRIVER_HEADER_SIZE + length);
    platform::DWORD written = 0;
    if (!platform::WriteFile(Device, request.data(), size, &written)) {
        TraceSysError(platform::GetLastError(), u"Client Write");
        return false;
    }
    if (written != size) { // a record is taken whole or not at all
        TraceSysError(platform::ERROR_WRITE_FAULT, u"Client Write");
        return false;
    }
    return true;
}

bool SqlDriverClient::ReadResponse() {
    if (Device == 0) {
        platform::Sleep(READ_FAILURE_PAUSE_MS);
        return false;
    }
    BytesRead = 0;
    if (!platform::ReadFile(Device, ResponseBuffer, RESPONSE_MAX, &BytesRead)) {
        platform::Sleep(READ_FAILURE_PAUSE_MS);
        return false;
    }
    // ReadFile never reports more than it was asked for; the check keeps the terminator inside
    // the buffer whatever a driver claims.
    if (BytesRead > RESPONSE_MAX)
        BytesRead = RESPONSE_MAX;
    if (BytesRead > 0)
        ResponseBuffer[BytesRead] = 0;
    // A read of 0 bytes leaves the buffer as it was, and with it the flags of the header there.
    LastResponse = (static_cast<unsigned char>(ResponseBuffer[FLAGS_OFFSET]) & RESPONSE_LAST) != 0;
    return true;
}

void SqlDriverClient::WaitForLastResponse() {
    if (Device == 0)
        return;
    // The bound counts from the request, not from the last failure: a device that answers now and
    // then, with reads of nothing or with responses that are never the last, would otherwise hold
    // the log entry, and the mail call with it, for good.
    for (;;) {
        const bool read = ReadResponse();
        if (read && LastResponse)
            break;
        if (platform::GetTickCount64() - RequestTime >= RESPONSE_WAIT_MS) {
            TraceError(
                u"WaitForLastResponse(): Error: No last response from the database after 5 s!\n");
            break;
        }
        // A read that failed or brought nothing: the device has nothing yet, so give it a moment
        // instead of asking again at once.
        if (!read || BytesRead == 0)
            platform::Sleep(READ_FAILURE_PAUSE_MS);
    }
    if (RequestPending) {
        RequestPending = false;
        platform::LeaveCriticalSection(&Lock);
    }
}
