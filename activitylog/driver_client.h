// The client of the database stream device "SQL0:".
//
// One exchange: construct (opens the device, registering its driver when it is missing),
// IsConnected, SendRequest, WaitForLastResponse when the request was written, destroy. The lock
// pairs a request with its responses: SendRequest takes it and keeps it while the request is
// pending, WaitForLastResponse (or a failed write) releases it.
#pragma once

#include "platform/device.h"
#include "platform/types.h"

#include <cstddef>
#include <cstdint>

// The record exchanged with the device in both directions, little-endian as the device is: the
// struct gives the fields' places, and a request is written into bytes field by field.
struct DriverRecord {
    uint32_t Reserved; // 0 in a request
    uint32_t Param1;
    uint32_t Param2;
    uint8_t State; // 0xFF in a request
    uint8_t Flags; // RESPONSE_LAST in the last response to a request
    uint16_t Spare;
    char Payload[496]; // the text, without a terminating zero
};
static_assert(sizeof(DriverRecord) == 512 && offsetof(DriverRecord, Payload) == 16);

inline constexpr uint8_t RESPONSE_LAST = 0x80;
inline constexpr size_t DRIVER_HEADER_SIZE = offsetof(DriverRecord, Payload);
// A request is built in one record, so its text is at most 495 characters (one byte of the
// payload stays for the terminator while the text is copied).
inline constexpr size_t DRIVER_RECORD_SIZE = sizeof(DriverRecord);
inline constexpr size_t REQUEST_TEXT_MAX = DRIVER_RECORD_SIZE - DRIVER_HEADER_SIZE - 1;
// A response is read with the record's size as the limit.
inline constexpr platform::DWORD RESPONSE_MAX = DRIVER_RECORD_SIZE;
// WaitForLastResponse gives up this long after the request was written, whatever the reads
// return meanwhile (failures, reads of 0 bytes, responses that are never the last): the log entry
// runs inside the mail call, and a device that never ends its answer must not hold the caller.
inline constexpr uint64_t RESPONSE_WAIT_MS = 5000;

// The members are grouped by their use, not packed by size: the padding (33 bytes) is of the one
// client object, which lives for one log entry.
class SqlDriverClient { // NOLINT(clang-analyzer-optin.performance.Padding): see above
  public:
    SqlDriverClient();
    ~SqlDriverClient();
    SqlDriverClient(const SqlDriverClient&) = delete;
    SqlDriverClient& operator=(const SqlDriverClient&) = delete;

    // True when construction opened the device; asked before any request.
    bool IsConnected() const;
    // Takes the lock and writes one request. True: written, the lock stays held until
    // WaitForLastResponse. False: nothing written (not connected, text refused, write failed),
    // the lock is free again.
    bool SendRequest(uint32_t param1, uint32_t param2, const char* text);
    // Reads responses until the last one, or until RESPONSE_WAIT_MS after the request (with an
    // Error line), then releases the lock of the pending request. A failed read, and a read that
    // brought nothing, is followed by a pause; a response that is not the last by the next read at
    // once.
    void WaitForLastResponse();
    // Builds and writes one record; used by SendRequest. A text above REQUEST_TEXT_MAX characters
    // is refused, never cut.
    bool WriteRequest(uint32_t param1, uint32_t param2, const char* text);
    // Reads one response into ResponseBuffer; used by WaitForLastResponse.
    bool ReadResponse();

    platform::HANDLE Device = 0; // 0 when the device is not open
    // The response text, 16 bytes into ResponseBuffer; the header is read by offset
    // (ResponseBuffer[offsetof(DriverRecord, Flags)]), not through a record pointer, since the
    // buffer is bytes.
    char* ResponseText;
    platform::DWORD BytesRead = 0;    // bytes of the last response read
    const char* ClientName = nullptr; // not owned; null when none was set
    // The last response (at most RESPONSE_MAX bytes) and the zero byte placed right after it.
    alignas(4) char ResponseBuffer[RESPONSE_MAX + 1];
    platform::CRITICAL_SECTION Lock;
    bool RequestPending = false; // written, its last response not yet read; Lock held meanwhile
    bool LastResponse = false;   // the last response read carried RESPONSE_LAST
    uint64_t RequestTime = 0;    // GetTickCount64 when the pending request was sent
};
