// The history of kestrane-query's successful queries, in an SQLite database: every query asked, and every
// record ever listed for a plate with when it was first and last seen and when it stopped being listed.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lookup/scraper.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kestrane::cli {

// The schema's version as kept in PRAGMA user_version. Version 1 knew neither the site's data time nor
// records that stopped being listed; version 2 took records alike in time, place and code for one.
inline constexpr int kHistoryVersion = 3;

// A record as stored: its seven fields as shown (UTF-8), and when it was seen.
struct StoredRecord {
    std::array<std::string, kRecordFields> fields;
    std::string firstSeen, lastSeen, cleared;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"; cleared is empty while listed
};

// What one stored query changed for its plate. A record is one of the plate's records when its reason,
// time, place, code and collecting department are the same texts; records alike in all of these are told
// apart by their order among each other on the page (the first, the second...).
struct PlateChanges {
    bool firstQuery = false;  // nothing was stored for the plate before
    size_t addedCount = 0, relistedCount = 0, clearedCount = 0;
    std::vector<StoredRecord> added;     // never listed for the plate before
    std::vector<StoredRecord> relisted;  // listed before, not by the last stored query, and listed again now
                                         // (with when it was first and last seen and when it stopped)
    std::vector<StoredRecord> cleared;   // listed by the last stored query, not now
};

struct StoredQuery {
    std::string askedAt, dataTime;       // dataTime empty when it was not fetched
    std::optional<int64_t> recordCount;  // none when the file holds no number there
};

// Everything stored for a plate.
struct PlateHistory {
    std::vector<StoredQuery> queries;   // oldest first
    std::vector<StoredRecord> records;  // in the order first seen
};

// Why a history file cannot be used.
enum class HistoryFault {
    Damaged,   // SQLite finds the file damaged, or it is no database at all
    Foreign,   // a database, but not a history of this program
    Newer,     // a history of a newer version
    Locked,    // another program holds it locked
    ReadOnly,  // the file or its folder cannot be written
    DiskFull,  // the disk is full
    NotAFile,  // the path names a folder, a device or another thing that is no regular file
    Other,
};

struct HistoryError {
    HistoryFault fault = HistoryFault::Other;
    std::string message;  // UTF-8, naming the file
};

class History {
public:
    enum class Use {
        Write,  // queries are stored: the file is checked for damage and found writable before it is used
        Read,   // only read (though an older schema is still brought up to date)
    };
    // Opens the database at path, creating it (and its folder) when missing, and brings an older schema up
    // to date. Null, with the reason in error, when the file cannot be used; a file that is refused is
    // left as it was, and nothing is left beside it. While another run holds the file, it and every later
    // call wait for it up to a time-out, or until stop (when given) is set.
    static std::unique_ptr<History> open(const std::string& path, HistoryError& error, Use use = Use::Write,
                                         const std::atomic<bool>* stop = nullptr);
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // A query's records, gathered as they come (from any one thread at a time) before it is stored.
    void beginQuery();
    void add(const ViolationRecord& gbk);
    // Stores the query of plate (GBK, the five characters) with the records added since beginQuery, in
    // one transaction, and tells what changed: always how many records, and the records themselves
    // when withRecords (a first query of a large page would otherwise hold them all for nothing).
    // askedAt is UTC as above; dataTime may be empty.
    bool store(const Text& plate, const std::string& askedAt, const std::string& dataTime, bool withRecords,
               PlateChanges& changes, HistoryError& error);
    bool read(const Text& plate, PlateHistory& out, HistoryError& error);

    // A wait for another run's lock: since when, and what ends it early.
    struct BusyWait {
        const std::atomic<bool>* stop = nullptr;
        std::chrono::steady_clock::time_point since;
    };

private:
    History(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
    // The error of the last failed call on the database, as a fault and its message.
    HistoryError failure(const std::string& what) const;
    sqlite3* db_;
    std::string path_;
    sqlite3_stmt* insertSeen_ = nullptr;
    int64_t position_ = 0;
    std::unordered_map<std::string, int64_t> alike_;  // records of the query so far, by identity: how many
    std::string addError_;                            // the first failure of add(), reported by store()
    int addErrorCode_ = 0;
    BusyWait busyWait_;
};

// The message for a fault of the history file at path; detail (SQLite's words, or the system's) is added
// where it helps.
std::string historyMessage(HistoryFault fault, const std::string& path, const std::string& detail = {});

// $XDG_DATA_HOME/kestrane/history.sqlite3 (else ~/.local/share/...); on Windows
// %LOCALAPPDATA%\Kestrane\history.sqlite3. Empty when there is no such place.
std::string defaultHistoryPath();
// The current time in the form the history keeps.
std::string utcNow();

}  // namespace kestrane::cli
