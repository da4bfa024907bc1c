// The history of kestrane-query's successful queries, in an SQLite database: every query asked, and every
// record ever listed for a plate with when it was first and last seen and when it stopped being listed.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lookup/scraper.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kestrane::cli {

// The schema's version as kept in PRAGMA user_version. Version 1 knew neither the site's data time nor
// records that stopped being listed.
inline constexpr int kHistoryVersion = 2;

// A record as stored: its seven fields as shown (UTF-8), and when it was seen.
struct StoredRecord {
    std::array<std::string, kRecordFields> fields;
    std::string firstSeen, lastSeen, cleared;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"; cleared is empty while listed
};

// What one stored query changed for its plate.
struct PlateChanges {
    bool firstQuery = false;  // nothing was stored for the plate before
    size_t addedCount = 0, clearedCount = 0;
    std::vector<StoredRecord> added;    // listed now, not listed by the last stored query
    std::vector<StoredRecord> cleared;  // listed by the last stored query, not now
};

struct StoredQuery {
    std::string askedAt, dataTime;  // dataTime empty when it was not fetched
    int recordCount = 0;
};

// Everything stored for a plate.
struct PlateHistory {
    std::vector<StoredQuery> queries;   // oldest first
    std::vector<StoredRecord> records;  // in the order first seen
};

class History {
public:
    // Opens the database at path, creating it (and its folder) when missing, and brings an older schema up
    // to date. Null, with the reason in error (UTF-8), when the file cannot be used; a file that is not
    // a history of this program, or of a newer one, is left untouched. While another run holds the
    // file, it and every later call wait for it up to a time-out, or until stop (when given) is set.
    static std::unique_ptr<History> open(const std::string& path, std::string& error,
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
               PlateChanges& changes, std::string& error);
    bool read(const Text& plate, PlateHistory& out, std::string& error);

    // A wait for another run's lock: since when, and what ends it early.
    struct BusyWait {
        const std::atomic<bool>* stop = nullptr;
        std::chrono::steady_clock::time_point since;
    };

private:
    explicit History(sqlite3* db) : db_(db) {}
    sqlite3* db_;
    sqlite3_stmt* insertSeen_ = nullptr;
    int64_t position_ = 0;
    std::string addError_;  // the first failure of add(), reported by store()
    BusyWait busyWait_;
};

// $XDG_DATA_HOME/kestrane/history.sqlite3 (else ~/.local/share/...); on Windows
// %LOCALAPPDATA%\Kestrane\history.sqlite3. Empty when there is no such place.
std::string defaultHistoryPath();
// The current time in the form the history keeps.
std::string utcNow();

}  // namespace kestrane::cli
