// The database stream driver on SQLite (see dbengine.h), a shared object of its own. It calls
// nothing of the platform directly: the last error and the device root come through the services
// that the device manager hands to its entry (device.h), so that it shares them with the library
// that loaded it.
//
// All state sits behind one driver-wide mutex that every entry point holds while it runs: a
// request is one short statement, so serialising them costs nothing and keeps each open's queue
// and its connection consistent without further locking.
#include "platform/dbengine.h"
#include "platform/error.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

namespace platform {

namespace {

constexpr const WCHAR* DATABASE_PATH = u"\\PermStore\\DbEngine.db";
constexpr const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS v5Log (TIME TEXT, CLIENT TEXT, TEXT TEXT);";
constexpr DWORD RESPONSE_TEXT_MAX = DB_RECORD_MAX - DB_HEADER_SIZE;
// The host path of the database: the longest path the host takes (PATH_MAX).
constexpr size_t HOST_PATH_MAX = 4096;
// Another process (a user's sqlite3 command, a test reading the table) may hold the database
// for a moment; wait that long for it rather than failing the row.
constexpr int BUSY_TIMEOUT_MS = 2000;

using Record = std::vector<unsigned char>;

struct OpenState {
    DWORD device;
    std::deque<Record> responses;
};

struct DriverState {
    std::mutex mutex;
    std::map<DWORD, sqlite3*> devices;
    std::map<DWORD, OpenState> opens;
    DWORD nextDevice = 1;
    DWORD nextOpen = 1;
};

// Set once by the entry, before any other entry point can be called.
const DriverServices* services = nullptr;

void SetError(DWORD code) {
    services->SetLastError(code);
}

DriverState& State() {
    static DriverState* state = new DriverState; // never destroyed: see device.cpp
    return *state;
}

void Put32(Record& r, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        r[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t Get32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// One response: the request's parameters echoed, State 0, the flags, and the text cut to what a
// record can carry.
Record MakeResponse(uint32_t param1, uint32_t param2, unsigned char flags, std::string_view text) {
    text = text.substr(0, std::min<size_t>(text.size(), RESPONSE_TEXT_MAX));
    Record r(DB_HEADER_SIZE + text.size(), 0);
    Put32(r, 4, param1);
    Put32(r, 8, param2);
    r[DB_FLAGS_OFFSET] = flags;
    std::memcpy(r.data() + DB_HEADER_SIZE, text.data(), text.size());
    return r;
}

std::string RowText(sqlite3_stmt* stmt) {
    std::string text;
    const int columns = sqlite3_column_count(stmt);
    for (int i = 0; i < columns; ++i) {
        if (i > 0)
            text.push_back('|');
        const unsigned char* value = sqlite3_column_text(stmt, i);
        if (value != nullptr)
            text.append(reinterpret_cast<const char*>(value),
                        static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
        if (text.size() >= RESPONSE_TEXT_MAX)
            break;
    }
    return text;
}

// True when nothing but blanks, comments and empty statements follows the first statement.
bool OnlyEmptyStatementsFollow(sqlite3* db, const char* tail, const char* end) {
    while (tail < end) {
        sqlite3_stmt* next = nullptr;
        const char* after = nullptr;
        int rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &next, &after);
        if (next != nullptr) {
            sqlite3_finalize(next);
            return false;
        }
        if (rc != SQLITE_OK || after == nullptr || after <= tail)
            return false;
        tail = after;
    }
    return true;
}

// Runs `sql` as one statement and returns its responses: one per row, then the last one.
std::deque<Record> RunStatement(sqlite3* db, uint32_t param1, uint32_t param2,
                                std::string_view sql) {
    std::deque<Record> out;
    auto last = [&](std::string_view text) {
        out.push_back(MakeResponse(param1, param2, DB_RESPONSE_LAST, text));
        return out;
    };
    // SQLite stops reading at a zero byte; a request carries none, so one means a broken client.
    if (sql.find('\0') != std::string_view::npos)
        return last("Error: the request text holds a zero byte");

    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK)
        return last(sqlite3_errmsg(db));
    if (!OnlyEmptyStatementsFollow(db, tail, sql.data() + sql.size())) {
        sqlite3_finalize(stmt);
        return last("Error: a request is one statement; trailing statements are refused");
    }
    if (stmt == nullptr) // blanks or comments only: nothing to run
        return last("OK");

    DWORD rows = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (rows == DB_MAX_ROWS) {
            sqlite3_finalize(stmt);
            return last("Error: more than 1000 rows; the rest were dropped");
        }
        out.push_back(MakeResponse(param1, param2, 0, RowText(stmt)));
        ++rows;
    }
    if (rc != SQLITE_DONE) {
        std::string message = sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
        return last(message);
    }
    sqlite3_finalize(stmt);
    return last("OK");
}

DWORD DbInit(DWORD /*context*/) {
    // Everything that may run out of memory comes before the database is opened, or closes it
    // again, so that an exception leaves no open database behind.
    DriverState& s = State();
    char path[HOST_PATH_MAX];
    // SQLite would open a private temporary database for "".
    if (!services->HostPath(DATABASE_PATH, path, sizeof path) || path[0] == '\0') {
        SetError(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    sqlite3* db = nullptr;
    // No SQLITE_OPEN_CREATE for folders exists: a missing \PermStore fails the open, as wanted.
    int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
        rc = sqlite3_exec(db, CREATE_TABLE, nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        int err = db != nullptr ? sqlite3_system_errno(db) : 0;
        sqlite3_close(db);
        SetError(err != 0 ? services->ErrorFromErrno(err) : ERROR_DEV_NOT_EXIST);
        return 0;
    }
    std::lock_guard guard(s.mutex);
    DWORD device = s.nextDevice++;
    try {
        s.devices.emplace(device, db);
    } catch (...) { // out of memory for the table's entry: the database is closed again
        sqlite3_close(db);
        throw;
    }
    return device;
}

bool DbDeinit(DWORD device) {
    DriverState& s = State();
    std::lock_guard guard(s.mutex);
    auto it = s.devices.find(device);
    if (it == s.devices.end()) {
        SetError(ERROR_INVALID_HANDLE);
        return false;
    }
    sqlite3_close(it->second);
    s.devices.erase(it);
    std::erase_if(s.opens, [device](const auto& open) { return open.second.device == device; });
    return true;
}

DWORD DbOpen(DWORD device, DWORD /*access*/, DWORD /*share*/) {
    DriverState& s = State();
    std::lock_guard guard(s.mutex);
    if (s.devices.find(device) == s.devices.end()) {
        SetError(ERROR_DEV_NOT_EXIST);
        return 0;
    }
    DWORD open = s.nextOpen++;
    s.opens.emplace(open, OpenState{device, {}});
    return open;
}

bool DbClose(DWORD open) {
    DriverState& s = State();
    std::lock_guard guard(s.mutex);
    if (s.opens.erase(open) == 0) {
        SetError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

DWORD DbRead(DWORD open, void* buffer, DWORD count) {
    DriverState& s = State();
    std::lock_guard guard(s.mutex);
    auto it = s.opens.find(open);
    if (it == s.opens.end() || buffer == nullptr) {
        SetError(it == s.opens.end() ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return DWORD(-1);
    }
    if (it->second.responses.empty()) {
        SetError(ERROR_HANDLE_EOF);
        return DWORD(-1);
    }
    // A response is one record: a reader with a smaller buffer gets its beginning, the rest is
    // dropped, so the next read starts at the next record.
    const Record& r = it->second.responses.front();
    const DWORD n = std::min<DWORD>(count, static_cast<DWORD>(r.size()));
    std::memcpy(buffer, r.data(), n);
    it->second.responses.pop_front();
    return n;
}

DWORD DbWrite(DWORD open, const void* buffer, DWORD count) {
    DriverState& s = State();
    std::lock_guard guard(s.mutex);
    auto it = s.opens.find(open);
    if (it == s.opens.end()) {
        SetError(ERROR_INVALID_HANDLE);
        return DWORD(-1);
    }
    if (buffer == nullptr || count < DB_HEADER_SIZE || count > DB_RECORD_MAX) {
        SetError(ERROR_INVALID_PARAMETER);
        return DWORD(-1);
    }
    auto device = s.devices.find(it->second.device);
    if (device == s.devices.end()) {
        SetError(ERROR_DEV_NOT_EXIST);
        return DWORD(-1);
    }
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    std::string_view sql(reinterpret_cast<const char*>(bytes + DB_HEADER_SIZE),
                         count - DB_HEADER_SIZE);
    it->second.responses = RunStatement(device->second, Get32(bytes + 4), Get32(bytes + 8), sql);
    return count;
}

constexpr StreamDriver DRIVER{DbInit, DbDeinit, DbOpen, DbClose, DbRead, DbWrite};

} // namespace
} // namespace platform

// The library's one exported function (DRIVER_ENTRY_NAME).
extern "C" [[gnu::visibility("default")]] const platform::StreamDriver*
StreamDriverEntry(const platform::DriverServices* host) {
    platform::services = host;
    return &platform::DRIVER;
}
