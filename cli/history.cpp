#include "cli/history.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>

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

// The records of the query being read: a table of this connection alone, so gathering them locks
// nothing that other runs use.
constexpr const char* kSeenTable = R"(
CREATE TEMP TABLE IF NOT EXISTS seen(
    key BLOB PRIMARY KEY,
    reason TEXT, time TEXT, place TEXT, code TEXT, department TEXT, points TEXT, fine TEXT,
    position INTEGER);
)";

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

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// One integer from a query, or -1 with the reason in error.
int64_t single(sqlite3* db, const char* sql, std::string& error) {
    Statement s(db, sql);
    if (s && s.step() == SQLITE_ROW) return s.integer(0);
    error = lastError(db);
    return -1;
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

// Runs the steps from the file's version up to the current one, each in a transaction of its own.
bool migrate(sqlite3* db, int64_t version, std::string& error) {
    struct Step {
        int64_t to;
        const char* sql;
    };
    static const Step steps[] = {{1, kSchemaV1}, {2, kToV2}};
    for (const Step& step : steps) {
        if (version >= step.to) continue;
        if (!exec(db, "BEGIN IMMEDIATE", error)) return false;
        // Another run may have brought it up to date while this one waited.
        const int64_t now = single(db, "PRAGMA user_version", error);
        if (now < 0) {
            exec(db, "ROLLBACK", error);
            return false;
        }
        if (now < step.to) {
            const std::string set = "PRAGMA user_version = " + std::to_string(step.to);
            if (!exec(db, step.sql, error) || !exec(db, set.c_str(), error)) {
                std::string ignored;
                exec(db, "ROLLBACK", ignored);
                return false;
            }
        }
        if (!exec(db, "COMMIT", error)) return false;
        version = step.to;
    }
    return true;
}

}  // namespace

std::unique_ptr<History> History::open(const std::string& path, std::string& error, const std::atomic<bool>* stop) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path file = filePath(path);
    if (file.has_parent_path() && !fs::exists(file.parent_path(), ec)) {
        fs::create_directories(file.parent_path(), ec);
        if (ec) {
            error = "无法创建历史记录的目录 " + pathText(file.parent_path()) + "：" + ec.message();
            return nullptr;
        }
    }
    if (fs::is_directory(file, ec)) {
        error = "历史记录文件是一个目录：" + path;
        return nullptr;
    }
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    std::unique_ptr<History> history(db ? new History(db) : nullptr);
    if (opened != SQLITE_OK) {
        error = "无法打开历史记录文件 " + path + "：" + (db ? lastError(db) : std::string("内存不足"));
        return nullptr;
    }
    history->busyWait_.stop = stop;
    sqlite3_busy_handler(db, onBusy, &history->busyWait_);
    sqlite3_extended_result_codes(db, 1);
    // Read before anything is written: a file that is no database, or another program's, stays as it is.
    // Both in one read transaction: another run may be making the same new file meanwhile, and a
    // version read before its first step with a schema read after it would look like another program's.
    std::string why;
    if (!exec(db, "BEGIN", why)) {
        error = "无法打开历史记录文件 " + path + "：" + why;
        return nullptr;
    }
    const int64_t version = single(db, "PRAGMA user_version", why);
    const int64_t objects = version < 0 ? -1 : single(db, "SELECT count(*) FROM sqlite_schema", why);
    std::string ignored;
    exec(db, "COMMIT", ignored);
    if (version < 0 || objects < 0) {
        error = "历史记录文件无法读取（损坏或不是SQLite数据库）：" + path + "：" + why;
        return nullptr;
    }
    if (version == 0 && objects > 0) {
        error = "不是本程序的历史记录文件，未作改动：" + path;
        return nullptr;
    }
    if (version > kHistoryVersion) {
        error = "历史记录文件由较新的版本写成（格式 " + std::to_string(version) + "，本程序认识到 " +
                std::to_string(kHistoryVersion) + "），未作改动：" + path;
        return nullptr;
    }
    // Write-ahead logging: readers and a writer at once, and a run killed mid-write loses nothing that
    // was committed before. Commits are not flushed to the disk one by one (NORMAL): a power cut may
    // lose the last queries, never the file.
    // Switching a new file to the log needs it alone for a moment; when another run makes the same file
    // at the same time SQLite says so at once rather than waiting, so the switch is tried again.
    bool walOn = false;
    for (int waited = 0; !(walOn = exec(db, "PRAGMA journal_mode = WAL", why)) && waited < kBusyTimeoutMs;
         waited += 20) {
        if ((sqlite3_errcode(db) & 0xff) != SQLITE_BUSY || (stop && *stop)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!walOn || !exec(db, "PRAGMA synchronous = NORMAL", why) || !migrate(db, version, why) ||
        !exec(db, kSeenTable, why)) {
        error = "无法使用历史记录文件 " + path + "：" + why;
        return nullptr;
    }
    return history;
}

History::~History() {
    sqlite3_finalize(insertSeen_);
    sqlite3_close_v2(db_);
}

void History::beginQuery() {
    addError_.clear();
    position_ = 0;
    std::string error;
    if (!exec(db_, "DELETE FROM temp.seen", error)) addError_ = error;
}

void History::add(const ViolationRecord& gbk) {
    if (!insertSeen_ && sqlite3_prepare_v2(db_,
                                           "INSERT OR IGNORE INTO temp.seen(key, reason, time, place, code, "
                                           "department, points, fine, position) VALUES(?1, ?2, ?3, ?4, ?5, ?6, "
                                           "?7, ?8, ?9)",
                                           -1, &insertSeen_, nullptr) != SQLITE_OK) {
        if (addError_.empty()) addError_ = lastError(db_);
        return;
    }
    // The same record is the same time, place and code, byte for byte as the site sent them.
    std::string key;
    for (int f : {kTime, kPlace, kCode}) {
        key += gbk[static_cast<size_t>(f)];
        key += '\0';
    }
    sqlite3_bind_blob(insertSeen_, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    for (int c = 0; c < kRecordFields; ++c) {
        const std::string utf8 = gbkToUtf8(gbk[static_cast<size_t>(c)]);
        sqlite3_bind_text(insertSeen_, c + 2, utf8.data(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
    }
    sqlite3_bind_int64(insertSeen_, 9, ++position_);
    if (sqlite3_step(insertSeen_) != SQLITE_DONE && addError_.empty()) addError_ = lastError(db_);
    sqlite3_reset(insertSeen_);
}

bool History::store(const Text& plate, const std::string& askedAt, const std::string& dataTime, bool withRecords,
                    PlateChanges& changes, std::string& error) {
    changes = {};
    if (!addError_.empty()) {
        error = addError_;
        return false;
    }
    const std::string plateText = gbkToUtf8(concatText(msg::kPlatePrefix, plate));
    if (!exec(db_, "BEGIN IMMEDIATE", error)) return false;
    auto fail = [&] {
        error = lastError(db_);
        std::string ignored;
        exec(db_, "ROLLBACK", ignored);
        return false;
    };
    {
        Statement before(db_, "SELECT count(*) FROM queries WHERE plate = ?1");
        if (before.bind(1, plateText).step() != SQLITE_ROW) return fail();
        changes.firstQuery = before.integer(0) == 0;

        Statement added(db_,
                        "SELECT s.reason, s.time, s.place, s.code, s.department, s.points, s.fine FROM temp.seen s "
                        "LEFT JOIN records r ON r.plate = ?1 AND r.key = s.key "
                        "WHERE r.id IS NULL OR r.cleared_at IS NOT NULL ORDER BY s.position");
        added.bind(1, plateText);
        int rc;
        while ((rc = added.step()) == SQLITE_ROW) {
            ++changes.addedCount;
            if (withRecords) changes.added.push_back(storedRecord(added, false));
        }
        if (rc != SQLITE_DONE) return fail();

        Statement gone(
            db_,
            "SELECT reason, time, place, code, department, points, fine, first_seen, last_seen FROM records "
            "WHERE plate = ?1 AND cleared_at IS NULL AND key NOT IN (SELECT key FROM temp.seen) ORDER BY id");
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
                        "VALUES(?1, ?2, ?3, (SELECT count(*) FROM temp.seen))");
        if (query.bind(1, plateText).bind(2, askedAt).bindOrNull(3, dataTime).step() != SQLITE_DONE) return fail();

        Statement clear(db_,
                        "UPDATE records SET cleared_at = ?2 "
                        "WHERE plate = ?1 AND cleared_at IS NULL AND key NOT IN (SELECT key FROM temp.seen)");
        if (clear.bind(1, plateText).bind(2, askedAt).step() != SQLITE_DONE) return fail();

        // The fields are kept as last shown; a record listed again after it was cleared is listed anew.
        Statement seen(db_,
                       "INSERT INTO records(plate, key, reason, time, place, code, department, points, fine, "
                       "first_seen, last_seen, cleared_at) "
                       "SELECT ?1, key, reason, time, place, code, department, points, fine, ?2, ?2, NULL "
                       "FROM temp.seen WHERE true ORDER BY position "
                       "ON CONFLICT(plate, key) DO UPDATE SET reason = excluded.reason, "
                       "department = excluded.department, points = excluded.points, fine = excluded.fine, "
                       "last_seen = excluded.last_seen, cleared_at = NULL");
        if (seen.bind(1, plateText).bind(2, askedAt).step() != SQLITE_DONE) return fail();
    }
    if (!exec(db_, "COMMIT", error)) {
        std::string ignored;
        exec(db_, "ROLLBACK", ignored);
        return false;
    }
    exec(db_, "DELETE FROM temp.seen", error);
    return true;
}

bool History::read(const Text& plate, PlateHistory& out, std::string& error) {
    out = {};
    const std::string plateText = gbkToUtf8(concatText(msg::kPlatePrefix, plate));
    // One read transaction: the queries and the records agree.
    if (!exec(db_, "BEGIN", error)) return false;
    bool ok = true;
    {
        Statement q(db_,
                    "SELECT asked_at, coalesce(data_time, ''), record_count FROM queries WHERE plate = ?1 ORDER BY id");
        q.bind(1, plateText);
        int rc;
        while ((rc = q.step()) == SQLITE_ROW)
            out.queries.push_back({q.text(0), q.text(1), static_cast<int>(q.integer(2))});
        Statement r(db_,
                    "SELECT reason, time, place, code, department, points, fine, first_seen, last_seen, "
                    "coalesce(cleared_at, '') FROM records WHERE plate = ?1 ORDER BY first_seen, id");
        r.bind(1, plateText);
        int rr;
        while ((rr = r.step()) == SQLITE_ROW) out.records.push_back(storedRecord(r, true));
        if (rc != SQLITE_DONE || rr != SQLITE_DONE) {
            error = lastError(db_);
            ok = false;
        }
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
