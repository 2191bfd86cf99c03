// The seam between the file functions (file.cpp) and the device manager (device.cpp).
//
// CreateFile hands a name of the form "XXXn:" to OpenDevice; a device that opens gives back an
// open context of the device manager's own (never 0). CreateFile files that context in the one
// handle table of the platform under the kind HandleKind::Device, so device handles and file
// handles come from the same numbering and can never collide. ReadFile, WriteFile and CloseHandle
// look the handle up and forward a device handle's context to DeviceRead, DeviceWrite and
// DeviceClose. The device manager never sees a handle, only its own contexts.
#pragma once

#include "platform/types.h"

namespace platform {

// An open device as the device manager knows it; 0 is never a valid context.
using DeviceContext = uintptr_t;

// True for a name of the form "XXXn:" (three ASCII letters, a digit, a colon, nothing after).
bool IsDeviceName(const WCHAR* name);

// Opens the named device. Returns its context, or 0 with the last error set (ERROR_FILE_NOT_FOUND
// when no such device is registered).
DeviceContext OpenDevice(const WCHAR* name, DWORD access);
// One read or write through the device's driver; `done` receives the count transferred. False
// (last error set) when the driver fails.
bool DeviceRead(DeviceContext device, void* buffer, DWORD count, DWORD* done);
bool DeviceWrite(DeviceContext device, const void* buffer, DWORD count, DWORD* done);
// Closes the device's open context; it is not used afterwards.
bool DeviceClose(DeviceContext device);

} // namespace platform
