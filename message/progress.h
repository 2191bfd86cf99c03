// Progress of an attachment's send, for a front end that shows it while a large file goes out.
#pragma once

#include <cstdint>

// Called on the sending thread after each block of the attachment (ATTACHMENT_READ_BLOCK_SIZE
// bytes, fewer for the last) has been handed to the mail sink: `sent` bytes of the file so
// far, `total` its size when it was opened (0 when the
// platform cannot tell it). Never called for a mail without an attachment.
using SendProgressCallback = void (*)(void* context, uint64_t sent, uint64_t total);

// Process-wide, like the SMTP session; no callback by default, which costs one test per block.
struct SendProgressHook {
    SendProgressCallback callback = nullptr;
    void* context = nullptr;
};
extern SendProgressHook SendProgress;

inline void ReportSendProgress(uint64_t sent, uint64_t total) {
    if (SendProgress.callback != nullptr)
        SendProgress.callback(SendProgress.context, sent, total);
}
