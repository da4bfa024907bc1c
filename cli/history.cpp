#include "cli/history.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <unistd.h>

#include <cerrno>
#endif

#include "lookup/messages.h"
#include "platform/converter.h"
#include "platform/files.h"

namespace kestrane::cli {

namespace {

// How long a run waits for another run that is writing the same file.
constexpr int kBusyTimeoutMs = 30000;

// The first schema. Kept as it was: the migration test starts from a file made with it.
constexpr const char* kSchemaV1 = R"(
CREATE TABLE queries(
    id INTEGER PRIMARY KEY,
    plate TEXT NOT NULL,
    asked_at TEXT NOT NULL,
    record_count INTEGER NOT NULL);
CREATE TABLE records(
    id INTEGER PRIMARY KEY,
    plate TEXT NOT NULL,
    key BLOB NOT NULL,
    reason TEXT NOT NULL, time TEXT NOT NULL, place TEXT NOT NULL, code TEXT NOT NULL,
    department TEXT NOT NULL, points TEXT NOT NULL, fine TEXT NOT NULL,
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    UNIQUE(plate, key));
)";

// Version 2: the site's data time of a query, and when a record stopped being listed. Version 1 kept
// every record ever seen; one whose last sighting is older than its plate's last query stopped being
// listed at the first query after it.
constexpr const char* kToV2 = R"(
ALTER TABLE queries ADD COLUMN data_time TEXT;
ALTER TABLE records ADD COLUMN cleared_at TEXT;
UPDATE records SET cleared_at =
    (SELECT min(q.asked_at) FROM queries q WHERE q.plate = records.plate AND q.asked_at > records.last_seen)
    WHERE last_seen < (SELECT max(q.asked_at) FROM queries q WHERE q.plate = records.plate);
CREATE INDEX queries_by_plate ON queries(plate, id);
)";

// Version 3: a record is its reason, time, place, code and department as shown, and records alike in all
// of these are told apart by their order among each other on the page (alike: 0 for the first, 1 for the
// second...). Version 2 took one key of time, place and code, so each of its records is the first of its
// kind; only texts that one conversion made alike from different bytes need a second.
constexpr const char* kToV3 = R"(
CREATE TABLE records_v3(
    id INTEGER PRIMARY KEY,
    plate TEXT NOT NULL,
    reason TEXT NOT NULL, time TEXT NOT NULL, place TEXT NOT NULL, code TEXT NOT NULL,
    department TEXT NOT NULL, points TEXT NOT NULL, fine TEXT NOT NULL,
    alike INTEGER NOT NULL,
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    cleared_at TEXT,
    UNIQUE(plate, reason, time, place, code, department, alike));
INSERT INTO records_v3(id, plate, reason, time, place, code, department, points, fine, alike, first_seen,
                       last_seen, cleared_at)
    SELECT id, plate, reason, time, place, code, department, points, fine,
           row_number() OVER (PARTITION BY plate, reason, time, place, code, department ORDER BY id) - 1,
           first_seen, last_seen, cleared_at
    FROM records ORDER BY id;
DROP TABLE records;
ALTER TABLE records_v3 RENAME TO records;
)";

// The columns each version's tables have, to tell a history from another program's file that happens to
// carry the same version number.
constexpr const char* kQueriesColumns[] = {
    "SELECT id, plate, asked_at, record_count FROM queries LIMIT 0",
    "SELECT id, plate, asked_at, record_count, data_time FROM queries LIMIT 0",
    "SELECT id, plate, asked_at, record_count, data_time FROM queries LIMIT 0",
};
constexpr const char* kRecordsColumns[] = {
    "SELECT id, plate, key, reason, time, place, code, department, points, fine, first_seen, last_seen "
    "FROM records LIMIT 0",
    "SELECT id, plate, key, reason, time, place, code, department, points, fine, first_seen, last_seen, "
    "cleared_at FROM records LIMIT 0",
    "SELECT id, plate, reason, time, place, code, department, points, fine, alike, first_seen, last_seen, "
    "cleared_at FROM records LIMIT 0",
};
static_assert(std::size(kQueriesColumns) == kHistoryVersion && std::size(kRecordsColumns) == kHistoryVersion);

// The records of the query being read: a table of this connection alone, so gathering them locks
// nothing that other runs use.
constexpr const char* kSeenTable = R"(
CREATE TEMP TABLE IF NOT EXISTS seen_v3(
    reason TEXT, time TEXT, place TEXT, code TEXT, department TEXT, alike INTEGER,
    points TEXT, fine TEXT,
    position INTEGER,
    PRIMARY KEY(reason, time, place, code, department, alike));
)";

// A stored record r and a record s of the query are the same record.
#define KESTRANE_SAME_RECORD                                                                 \
    "r.reason = s.reason AND r.time = s.time AND r.place = s.place AND r.code = s.code AND " \
    "r.department = s.department AND r.alike = s.alike"

std::string lastError(sqlite3* db) { return sqlite3_errmsg(db); }

// While another run holds the file: short naps up to the busy timeout, given up at once when the stop
// flag is set (Ctrl+C), so that the waiting statement fails and nothing is stored.
int onBusy(void* wait, int count) {
    auto* w = static_cast<History::BusyWait*>(wait);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) w->since = now;
    if ((w->stop && *w->stop) || now - w->since >= std::chrono::milliseconds(kBusyTimeoutMs)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return w->stop && *w->stop ? 0 : 1;
}

bool exec(sqlite3* db, const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = message ? message : lastError(db);
    sqlite3_free(message);
    return false;
}

// A prepared statement, finalized with the object.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    explicit operator bool() const { return stmt_ != nullptr; }
    Statement& bind(int i, const std::string& text) {
        sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bindOrNull(int i, const std::string& text) {
        if (text.empty()) {
            sqlite3_bind_null(stmt_, i);
            return *this;
        }
        return bind(i, text);
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
    std::string text(int column) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
    }
    int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    bool isInteger(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_INTEGER; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// One integer from a query, or nothing with the reason in error.
std::optional<int64_t> queryInteger(sqlite3* db, const char* sql, std::string& error) {
    Statement s(db, sql);
    if (s && s.step() == SQLITE_ROW) return s.integer(0);
    error = lastError(db);
    return std::nullopt;
}

// The seven fields of rows whose columns 0..6 hold them, then first seen, last seen, cleared at 7..9.
StoredRecord storedRecord(const Statement& s, bool withTimes) {
    StoredRecord r;
    for (int c = 0; c < kRecordFields; ++c) r.fields[static_cast<size_t>(c)] = s.text(c);
    if (withTimes) {
        r.firstSeen = s.text(7);
        r.lastSeen = s.text(8);
        r.cleared = s.text(9);
    }
    return r;
}

HistoryFault faultOf(int code) {
    switch (code & 0xff) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return HistoryFault::Damaged;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return HistoryFault::Locked;
        case SQLITE_READONLY:
            return HistoryFault::ReadOnly;
        case SQLITE_FULL:
            return HistoryFault::DiskFull;
        default:
            return HistoryFault::Other;
    }
}

HistoryError errorOf(HistoryFault fault, const std::string& path, const std::string& detail = {}) {
    return {fault, historyMessage(fault, path, detail)};
}

// The error of the last failed call on db.
HistoryError dbError(sqlite3* db, const std::string& path, const std::string& detail) {
    return errorOf(faultOf(sqlite3_extended_errcode(db)), path, detail);
}

// Runs the steps from the file's version up to the current one, each in a transaction of its own. On a
// failure, code is SQLite's code for it (the rollback after it would say nothing went wrong).
bool migrate(sqlite3* db, int64_t version, std::string& error, int& code) {
    struct Step {
        int64_t to;
        const char* sql;
    };
    static const Step steps[] = {{1, kSchemaV1}, {2, kToV2}, {3, kToV3}};
    static_assert(std::size(steps) == kHistoryVersion);
    auto rollBack = [&] {
        code = sqlite3_extended_errcode(db);
        std::string ignored;
        exec(db, "ROLLBACK", ignored);
        return false;
    };
    for (const Step& step : steps) {
        if (version >= step.to) continue;
        if (!exec(db, "BEGIN IMMEDIATE", error)) {
            code = sqlite3_extended_errcode(db);
            return false;
        }
        // Another run may have brought it up to date while this one waited.
        const std::optional<int64_t> now = queryInteger(db, "PRAGMA user_version", error);
        if (!now) return rollBack();
        if (*now < step.to) {
            const std::string set = "PRAGMA user_version = " + std::to_string(step.to);
            if (!exec(db, step.sql, error) || !exec(db, set.c_str(), error)) return rollBack();
        }
        if (!exec(db, "COMMIT", error)) return rollBack();
        version = step.to;
    }
    return true;
}

// Whether a file (or, for a path not made yet, its folder) can be written, asked of the system before
// SQLite opens it: empty when it can, else what cannot be written.
std::string unwritable(const std::string& path, const std::filesystem::path& file, bool exists) {
#ifdef _WIN32
    (void)path;
    std::error_code ec;
    if (exists) {
        const auto perms = std::filesystem::status(file, ec).permissions();
        if (!ec && (perms & std::filesystem::perms::owner_write) == std::filesystem::perms::none) return "文件只读";
    }
    return {};
#else
    auto denied = [](const std::filesystem::path& p, int mode) {
        return access(p.c_str(), mode) != 0 && (errno == EACCES || errno == EROFS || errno == EPERM);
    };
    if (exists && denied(file, R_OK | W_OK)) return "文件只读";
    // SQLite keeps its log and its shared memory beside the file: the folder must take new files, and
    // those already there must be writable too.
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    if (denied(folder, W_OK | X_OK)) return "所在目录不可写：" + pathText(folder);
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::filesystem::path beside = filePath(path + suffix);
        std::error_code ec;
        if (std::filesystem::exists(beside, ec) && denied(beside, R_OK | W_OK))
            return "旁边的文件只读：" + pathText(beside);
    }
    return {};
#endif
}

// The address of a file that is only read and that this user cannot write, for SQLite to open it as
// unchanging: SQLite then makes no log or shared memory beside it (they would keep the permissions of
// the file, and stand in the way of writing once its rights are given back). Empty when the file is
// opened as usual: it can be written, or a log beside it still holds queries not yet in the file.
std::string unchangingUri(const std::string& path, const std::filesystem::path& file, bool exists) {
#ifdef _WIN32
    (void)path, (void)file, (void)exists;
    return {};
#else
    std::error_code ec;
    if (!exists || unwritable(path, file, exists).empty()) return {};
    const std::filesystem::path log = filePath(path + "-wal");
    if (std::filesystem::exists(log, ec) && std::filesystem::file_size(log, ec) != 0) return {};
    std::string uri = "file:";
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            uri += '%';
            uri += kHex[static_cast<unsigned char>(c) >> 4];
            uri += kHex[c & 15];
        } else {
            uri += c;
        }
    }
    return uri + "?immutable=1";
#endif
}

}  // namespace

std::string historyMessage(HistoryFault fault, const std::string& path, const std::string& detail) {
    // SQLite's words on one line (its quick check reports a line for each fault found).
    std::string words = detail;
    for (char& c : words)
        if (c == '\n' || c == '\r') c = ' ';
    const std::string more = words.empty() ? std::string() : "（" + words + "）";
    switch (fault) {
        case HistoryFault::Damaged:
            return "历史记录文件已损坏，未作改动：" + path + more +
                   "\n要保留旧文件并重新开始记录：把它连同旁边同名加 -wal、-shm 的文件（如果有）一起改名或移走，"
                   "下次运行会新建历史记录文件；也可以用 --history 指定另一个文件。";
        case HistoryFault::Foreign:
            return "不是本程序的历史记录文件，未作改动：" + path;
        case HistoryFault::Newer:
            return "历史记录文件由较新的版本写成" + more + "，未作改动：" + path;
        case HistoryFault::Locked:
            return "历史记录文件正被另一个程序锁住，未能使用：" + path;
        case HistoryFault::ReadOnly:
            return "历史记录文件无法写入" + more + "：" + path;
        case HistoryFault::DiskFull:
            return "磁盘已满，无法写入历史记录文件：" + path;
        case HistoryFault::NotAFile:
            return "不是普通文件，不能用作历史记录" + more + "：" + path;
        case HistoryFault::Other:
            break;
    }
    return "无法使用历史记录文件 " + path + more;
}

std::unique_ptr<History> History::open(const std::string& path, HistoryError& error, Use use,
                                       const std::atomic<bool>* stop) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path file = filePath(path);
    // Only a regular file (or a path not made yet) is a history: SQLite never touches anything else.
    const fs::file_status status = fs::status(file, ec);
    const bool exists = fs::exists(status);
    if (exists && !fs::is_regular_file(status)) {
        error = errorOf(HistoryFault::NotAFile, path, fs::is_directory(status) ? "是一个目录" : "");
        return nullptr;
    }
    if (!exists && file.has_parent_path() && !fs::exists(file.parent_path(), ec)) {
        fs::create_directories(file.parent_path(), ec);
        if (ec) {
            error = {HistoryFault::Other,
                     "无法创建历史记录的目录 " + pathText(file.parent_path()) + "：" + ec.message()};
            return nullptr;
        }
    }
    // A file that cannot be written is found before anything is asked of the site, and before SQLite
    // leaves its log beside it.
    if (use == Use::Write) {
        if (const std::string what = unwritable(path, file, exists); !what.empty()) {
            error = errorOf(HistoryFault::ReadOnly, path, what);
            return nullptr;
        }
    }
    // A log left by a run that ended half-way is not folded into a file that is then refused.
    const bool logBefore = fs::exists(filePath(path + "-wal"), ec);
    const std::string unchanging = use == Use::Read ? unchangingUri(path, file, exists) : std::string();
    sqlite3* db = nullptr;
    const int opened = unchanging.empty()
                           ? sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
                           : sqlite3_open_v2(unchanging.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    std::unique_ptr<History> history(db ? new History(db, path) : nullptr);
    if (opened != SQLITE_OK) {
        error = db ? dbError(db, path, lastError(db)) : errorOf(HistoryFault::Other, path, "内存不足");
        return nullptr;
    }
    if (logBefore) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    history->busyWait_.stop = stop;
    sqlite3_busy_handler(db, onBusy, &history->busyWait_);
    sqlite3_extended_result_codes(db, 1);
    // Read before anything is written: a file that is no database, another program's, a newer one's or
    // a damaged one stays as it is. All in one read transaction: another run may be making the same new
    // file meanwhile, and a version read before its first step with a schema read after it would look
    // like another program's.
    std::string why;
    auto refuse = [&](HistoryError e) -> std::unique_ptr<History> {
        std::string ignored;
        if (!sqlite3_get_autocommit(db)) exec(db, "ROLLBACK", ignored);
        error = std::move(e);
        return nullptr;
    };
    if (!exec(db, "BEGIN", why)) return refuse(dbError(db, path, why));
    const std::optional<int64_t> version = queryInteger(db, "PRAGMA user_version", why);
    if (!version) return refuse(dbError(db, path, why));
    const std::optional<int64_t> objects = queryInteger(db, "SELECT count(*) FROM sqlite_schema", why);
    if (!objects) return refuse(dbError(db, path, why));
    if (*version < 0 || (*version == 0 && *objects > 0)) return refuse(errorOf(HistoryFault::Foreign, path));
    if (*version > kHistoryVersion) {
        return refuse(
            errorOf(HistoryFault::Newer, path,
                    "格式 " + std::to_string(*version) + "，本程序认识到 " + std::to_string(kHistoryVersion)));
    }
    if (*version > 0) {
        for (const char* sql : {kQueriesColumns[*version - 1], kRecordsColumns[*version - 1]}) {
            if (Statement(db, sql)) continue;
            const HistoryFault fault = faultOf(sqlite3_extended_errcode(db));
            return refuse(fault == HistoryFault::Other ? errorOf(HistoryFault::Foreign, path)
                                                       : dbError(db, path, lastError(db)));
        }
    }
    if (use == Use::Write) {
        // SQLite's quick check: every page read once, and the damage that a bit flipped on the disk
        // leaves found before anything is stored on top of it.
        Statement check(db, "PRAGMA quick_check");
        const int rc = check.step();
        if (rc != SQLITE_ROW) return refuse(dbError(db, path, lastError(db)));
        if (check.text(0) != "ok") return refuse(errorOf(HistoryFault::Damaged, path, check.text(0)));
    }
    exec(db, "COMMIT", why);
    if (use == Use::Write && sqlite3_db_readonly(db, "main") == 1)
        return refuse(errorOf(HistoryFault::ReadOnly, path, "文件只读"));
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    if (!unchanging.empty()) {
        // Only read, as it is: an older schema cannot be brought up to date in a file that cannot be written.
        if (*version < kHistoryVersion)
            return refuse(errorOf(HistoryFault::ReadOnly, path, "文件只读，无法更新其格式"));
        return history;
    }
    // Write-ahead logging: readers and a writer at once, and a run killed mid-write loses nothing that
    // was committed before. Commits are not flushed to the disk one by one (NORMAL): a power cut may
    // lose the last queries, never the file.
    // Switching a new file to the log needs it alone for a moment; when another run makes the same file
    // at the same time SQLite says so at once rather than waiting, so the switch is tried again.
    bool walOn = false;
    for (int waited = 0; !(walOn = exec(db, "PRAGMA journal_mode = WAL", why)) && waited < kBusyTimeoutMs;
         waited += 20) {
        if ((sqlite3_extended_errcode(db) & 0xff) != SQLITE_BUSY || (stop && *stop)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int code = 0;
    if (!walOn || !exec(db, "PRAGMA synchronous = NORMAL", why)) return refuse(dbError(db, path, why));
    if (!migrate(db, *version, why, code)) return refuse(errorOf(faultOf(code), path, why));
    if (!exec(db, kSeenTable, why)) return refuse(dbError(db, path, why));
    return history;
}

History::~History() {
    sqlite3_finalize(insertSeen_);
    sqlite3_close_v2(db_);
}

HistoryError History::failure(const std::string& what) const { return dbError(db_, path_, what); }

void History::beginQuery() {
    addError_.clear();
    addErrorCode_ = 0;
    position_ = 0;
    alike_.clear();
    std::string error;
    if (!exec(db_, "DELETE FROM temp.seen_v3", error)) {
        addError_ = error;
        addErrorCode_ = sqlite3_extended_errcode(db_);
    }
}

void History::add(const ViolationRecord& gbk) {
    auto fail = [this] {
        if (!addError_.empty()) return;
        addError_ = lastError(db_);
        addErrorCode_ = sqlite3_extended_errcode(db_);
    };
    if (!insertSeen_ && sqlite3_prepare_v2(db_,
                                           "INSERT INTO temp.seen_v3(reason, time, place, code, department, "
                                           "points, fine, alike, position) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                                           "?8, ?9)",
                                           -1, &insertSeen_, nullptr) != SQLITE_OK) {
        return fail();
    }
    std::array<std::string, kRecordFields> utf8;
    for (int c = 0; c < kRecordFields; ++c) utf8[static_cast<size_t>(c)] = gbkToUtf8(gbk[static_cast<size_t>(c)]);
    // Points and fine follow from the code: the record is the other five; among records alike in them,
    // the first on the page is the first stored, the second the second.
    std::string identity;
    for (int f : {kReason, kTime, kPlace, kCode, kDepartment}) {
        identity += utf8[static_cast<size_t>(f)];
        identity += '\0';
    }
    const int64_t alike = alike_[identity]++;
    const int columns[] = {kReason, kTime, kPlace, kCode, kDepartment, kPoints, kFine};
    for (int i = 0; i < kRecordFields; ++i) {
        const std::string& text = utf8[static_cast<size_t>(columns[i])];
        sqlite3_bind_text(insertSeen_, i + 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    sqlite3_bind_int64(insertSeen_, 8, alike);
    sqlite3_bind_int64(insertSeen_, 9, ++position_);
    if (sqlite3_step(insertSeen_) != SQLITE_DONE) fail();
    sqlite3_reset(insertSeen_);
}

bool History::store(const Text& plate, const std::string& askedAt, const std::string& dataTime, bool withRecords,
                    PlateChanges& changes, HistoryError& error) {
    changes = {};
    if (!addError_.empty()) {
        error = errorOf(faultOf(addErrorCode_), path_, addError_);
        return false;
    }
    const std::string plateText = gbkToUtf8(concatText(msg::kPlatePrefix, plate));
    std::string why;
    if (!exec(db_, "BEGIN IMMEDIATE", why)) {
        error = failure(why);
        return false;
    }
    auto fail = [&] {
        error = failure(lastError(db_));
        std::string ignored;
        exec(db_, "ROLLBACK", ignored);
        return false;
    };
    {
        Statement before(db_, "SELECT count(*) FROM queries WHERE plate = ?1");
        if (before.bind(1, plateText).step() != SQLITE_ROW) return fail();
        changes.firstQuery = before.integer(0) == 0;

        // Never listed for the plate.
        Statement added(db_,
                        "SELECT s.reason, s.time, s.place, s.code, s.department, s.points, s.fine FROM temp.seen_v3 s "
                        "WHERE NOT EXISTS (SELECT 1 FROM records r WHERE r.plate = ?1 AND " KESTRANE_SAME_RECORD
                        ") ORDER BY s.position");
        added.bind(1, plateText);
        int rc;
        while ((rc = added.step()) == SQLITE_ROW) {
            ++changes.addedCount;
            if (withRecords) changes.added.push_back(storedRecord(added, false));
        }
        if (rc != SQLITE_DONE) return fail();

        // Listed before, no longer listed by the last query, and listed again now.
        Statement relisted(
            db_,
            "SELECT s.reason, s.time, s.place, s.code, s.department, s.points, s.fine, r.first_seen, "
            "r.last_seen, r.cleared_at FROM temp.seen_v3 s JOIN records r ON r.plate = ?1 AND " KESTRANE_SAME_RECORD
            " WHERE r.cleared_at IS NOT NULL ORDER BY s.position");
        relisted.bind(1, plateText);
        while ((rc = relisted.step()) == SQLITE_ROW) {
            ++changes.relistedCount;
            if (withRecords) changes.relisted.push_back(storedRecord(relisted, true));
        }
        if (rc != SQLITE_DONE) return fail();

        Statement gone(db_,
                       "SELECT r.reason, r.time, r.place, r.code, r.department, r.points, r.fine, r.first_seen, "
                       "r.last_seen FROM records r WHERE r.plate = ?1 AND r.cleared_at IS NULL AND NOT EXISTS "
                       "(SELECT 1 FROM temp.seen_v3 s WHERE " KESTRANE_SAME_RECORD ") ORDER BY r.id");
        gone.bind(1, plateText);
        while ((rc = gone.step()) == SQLITE_ROW) {
            ++changes.clearedCount;
            if (!withRecords) continue;
            StoredRecord r = storedRecord(gone, false);
            r.firstSeen = gone.text(7);
            r.lastSeen = gone.text(8);
            r.cleared = askedAt;
            changes.cleared.push_back(std::move(r));
        }
        if (rc != SQLITE_DONE) return fail();

        Statement query(db_,
                        "INSERT INTO queries(plate, asked_at, data_time, record_count) "
                        "VALUES(?1, ?2, ?3, (SELECT count(*) FROM temp.seen_v3))");
        if (query.bind(1, plateText).bind(2, askedAt).bindOrNull(3, dataTime).step() != SQLITE_DONE) return fail();

        Statement clear(db_,
                        "UPDATE records AS r SET cleared_at = ?2 WHERE r.plate = ?1 AND r.cleared_at IS NULL AND "
                        "NOT EXISTS (SELECT 1 FROM temp.seen_v3 s WHERE " KESTRANE_SAME_RECORD ")");
        if (clear.bind(1, plateText).bind(2, askedAt).step() != SQLITE_DONE) return fail();

        // Points and fine are kept as last shown (the code tables may have changed since).
        Statement seen(db_,
                       "INSERT INTO records(plate, reason, time, place, code, department, points, fine, alike, "
                       "first_seen, last_seen, cleared_at) "
                       "SELECT ?1, reason, time, place, code, department, points, fine, alike, ?2, ?2, NULL "
                       "FROM temp.seen_v3 WHERE true ORDER BY position "
                       "ON CONFLICT(plate, reason, time, place, code, department, alike) DO UPDATE SET "
                       "points = excluded.points, fine = excluded.fine, last_seen = excluded.last_seen, "
                       "cleared_at = NULL");
        if (seen.bind(1, plateText).bind(2, askedAt).step() != SQLITE_DONE) return fail();
    }
    if (!exec(db_, "COMMIT", why)) {
        error = failure(why);
        std::string ignored;
        exec(db_, "ROLLBACK", ignored);
        return false;
    }
    exec(db_, "DELETE FROM temp.seen_v3", why);
    return true;
}

bool History::read(const Text& plate, PlateHistory& out, HistoryError& error) {
    out = {};
    const std::string plateText = gbkToUtf8(concatText(msg::kPlatePrefix, plate));
    // One read transaction: the queries and the records agree.
    std::string why;
    if (!exec(db_, "BEGIN", why)) {
        error = failure(why);
        return false;
    }
    bool ok = true;
    {
        Statement q(db_,
                    "SELECT asked_at, coalesce(data_time, ''), record_count FROM queries WHERE plate = ?1 ORDER BY id");
        q.bind(1, plateText);
        int rc;
        while ((rc = q.step()) == SQLITE_ROW) {
            StoredQuery stored{q.text(0), q.text(1), std::nullopt};
            // Only a whole number is a count: what another tool wrote there otherwise is not one.
            if (q.isInteger(2)) stored.recordCount = q.integer(2);
            out.queries.push_back(std::move(stored));
        }
        if (rc != SQLITE_DONE) ok = false;
        Statement r(db_,
                    "SELECT reason, time, place, code, department, points, fine, first_seen, last_seen, "
                    "coalesce(cleared_at, '') FROM records WHERE plate = ?1 ORDER BY first_seen, id");
        r.bind(1, plateText);
        int rr = SQLITE_DONE;
        if (ok) {
            while ((rr = r.step()) == SQLITE_ROW) out.records.push_back(storedRecord(r, true));
        }
        if (rr != SQLITE_DONE) ok = false;
        if (!ok) error = failure(lastError(db_));
    }
    std::string ignored;
    exec(db_, "COMMIT", ignored);
    return ok;
}

std::string defaultHistoryPath() {
#ifdef _WIN32
    const wchar_t* base = _wgetenv(L"LOCALAPPDATA");
    if (!base || !*base) return {};
    return pathText(std::filesystem::path(base) / "Kestrane" / "history.sqlite3");
#else
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        return std::string(xdg) + "/kestrane/history.sqlite3";
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return {};
    return std::string(home) + "/.local/share/kestrane/history.sqlite3";
#endif
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace kestrane::cli
