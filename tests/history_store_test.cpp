// The history of kestrane-query on real SQLite files in a temporary folder: which records a query adds,
// lists again and clears, the migrations from older files, and the files it refuses.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/history.h"
#include "cli/history_report.h"
#include "fixture_site.h"

namespace kestrane::cli {
namespace {

namespace fs = std::filesystem;

const Text kPlate = "WATCH";

// Records by letter (ASCII, the same in GBK and UTF-8): 'a' is 'A' with another reason, 'c' is 'C' with
// another department; the others differ in time.
const std::map<char, ViolationRecord>& records() {
    static const std::map<char, ViolationRecord> all = {
        {'A', {"reason one", "2010-10-19 08:30", "place one", "1240", "dept one", "2", "200"}},
        {'a', {"reason two", "2010-10-19 08:30", "place one", "1240", "dept one", "2", "200"}},
        {'B', {"reason one", "2010-10-20 17:05", "place two", "1303", "dept one", "3", "150"}},
        {'C', {"reason three", "2010-11-02 10:12", "place three", "1711", "dept two", "12", "unknown"}},
        {'c', {"reason three", "2010-11-02 10:12", "place three", "1711", "dept three", "12", "unknown"}},
    };
    return all;
}

// The letter of a stored record, by all its fields.
char letterOf(const StoredRecord& r) {
    for (const auto& [letter, record] : records()) {
        bool same = true;
        for (size_t f = 0; f < kRecordFields; ++f) same = same && r.fields[f] == record[f];
        if (same) return letter;
    }
    return '?';
}

std::string lettersOf(const std::vector<StoredRecord>& list) {
    std::string out;
    for (const StoredRecord& r : list) out += letterOf(r);
    return out;
}

// The time of the query of step n (1-based).
std::string stepTime(size_t n) { return "2026-01-0" + std::to_string(n) + "T01:00:00Z"; }

class HistoryStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kestrane-history-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    static std::unique_ptr<History> open(const std::string& path, History::Use use = History::Use::Write) {
        HistoryError error;
        auto h = History::open(path, error, use);
        EXPECT_TRUE(h) << error.message;
        return h;
    }
    // Stores one query of the records named by page.
    static PlateChanges store(History& h, const std::string& page, const std::string& at, bool withRecords = true) {
        h.beginQuery();
        for (char letter : page) h.add(records().at(letter));
        PlateChanges changes;
        HistoryError error;
        EXPECT_TRUE(h.store(kPlate, at, "", withRecords, changes, error)) << error.message;
        return changes;
    }
    static PlateHistory read(History& h) {
        PlateHistory out;
        HistoryError error;
        EXPECT_TRUE(h.read(kPlate, out, error)) << error.message;
        return out;
    }

    fs::path dir_;
};

// Runs SQL on a file as another program (or an older one) would.
void runSql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    const std::string why = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << why;
}

std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// --- added, listed again and cleared ------------------------------------------------------------------

struct Step {
    const char* page;      // the records the query lists
    const char* added;     // never listed for the plate before
    const char* relisted;  // listed before, cleared, and listed again now
    const char* cleared;   // listed by the last query, not now
};

struct ChangesCase {
    const char* name;
    std::vector<Step> steps;
    // After the steps, each stored record in the order first seen: its letter and the step at which it
    // stopped being listed, 0 while listed.
    const char* stored;
};

const ChangesCase kChangesCases[] = {
    {"a record listed again after a gap is not new",
     {{"AB", "AB", "", ""}, {"B", "", "", "A"}, {"AB", "", "A", ""}, {"AB", "", "", ""}},
     "A0B0"},
    {"a record is cleared once, not again at every later query",
     {{"AB", "AB", "", ""}, {"B", "", "", "A"}, {"B", "", "", ""}, {"", "", "", "B"}},
     "A2B4"},
    {"the same time, place and code with another reason is another record",
     {{"Aa", "Aa", "", ""}, {"Aa", "", "", ""}, {"A", "", "", "a"}, {"Aa", "", "a", ""}},
     "A0a0"},
    {"another department is another record", {{"C", "C", "", ""}, {"c", "c", "", "C"}}, "C2c0"},
    {"records alike in every field are as many as listed",
     {{"AA", "AA", "", ""}, {"A", "", "", "A"}, {"AA", "", "A", ""}, {"AAA", "A", "", ""}},
     "A0A0A0"},
    {"a page without records clears all, and they come back as known",
     {{"AB", "AB", "", ""}, {"", "", "", "AB"}, {"BA", "", "BA", ""}},
     "A0B0"},
    {"a new record beside known ones", {{"A", "A", "", ""}, {"AC", "C", "", ""}}, "A0C0"},
};

TEST_F(HistoryStoreTest, AddedListedAgainAndCleared) {
    for (const ChangesCase& c : kChangesCases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::to_string(&c - kChangesCases);
        // The same queries with the records and with the counts alone: the counts are the lists' lengths.
        auto withRecords = open(path(name + ".sqlite3"));
        auto countsOnly = open(path(name + "-counts.sqlite3"));
        ASSERT_TRUE(withRecords && countsOnly);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + step.page);
            const PlateChanges got = store(*withRecords, step.page, stepTime(i + 1));
            EXPECT_EQ(got.firstQuery, i == 0);
            EXPECT_EQ(lettersOf(got.added), step.added);
            EXPECT_EQ(lettersOf(got.relisted), step.relisted);
            EXPECT_EQ(lettersOf(got.cleared), step.cleared);
            EXPECT_EQ(got.addedCount, got.added.size());
            EXPECT_EQ(got.relistedCount, got.relisted.size());
            EXPECT_EQ(got.clearedCount, got.cleared.size());
            for (const StoredRecord& r : got.cleared) EXPECT_EQ(r.cleared, stepTime(i + 1));
            for (const StoredRecord& r : got.relisted) EXPECT_FALSE(r.cleared.empty());
            const PlateChanges counts = store(*countsOnly, step.page, stepTime(i + 1), false);
            EXPECT_EQ(counts.addedCount, got.addedCount);
            EXPECT_EQ(counts.relistedCount, got.relistedCount);
            EXPECT_EQ(counts.clearedCount, got.clearedCount);
            EXPECT_TRUE(counts.added.empty() && counts.relisted.empty() && counts.cleared.empty());
        }
        const PlateHistory stored = read(*withRecords);
        std::string state;
        for (const StoredRecord& r : stored.records) {
            state += letterOf(r);
            size_t clearedAt = 0;
            for (size_t i = 0; i < c.steps.size(); ++i)
                if (r.cleared == stepTime(i + 1)) clearedAt = i + 1;
            EXPECT_TRUE(r.cleared.empty() || clearedAt) << r.cleared;
            state += std::to_string(clearedAt);
        }
        EXPECT_EQ(state, c.stored);
        ASSERT_EQ(stored.queries.size(), c.steps.size());
        for (size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ(stored.queries[i].recordCount, static_cast<int64_t>(std::string(c.steps[i].page).size()));
    }
}

// --- migrations ---------------------------------------------------------------------------------------

// The first version's schema, as that program made its files.
constexpr const char* kV1Schema = R"(
CREATE TABLE queries(id INTEGER PRIMARY KEY, plate TEXT NOT NULL, asked_at TEXT NOT NULL,
    record_count INTEGER NOT NULL);
CREATE TABLE records(id INTEGER PRIMARY KEY, plate TEXT NOT NULL, key BLOB NOT NULL,
    reason TEXT NOT NULL, time TEXT NOT NULL, place TEXT NOT NULL, code TEXT NOT NULL,
    department TEXT NOT NULL, points TEXT NOT NULL, fine TEXT NOT NULL,
    first_seen TEXT NOT NULL, last_seen TEXT NOT NULL, UNIQUE(plate, key));
)";
// What the second version added.
constexpr const char* kV2Columns = R"(
ALTER TABLE queries ADD COLUMN data_time TEXT;
ALTER TABLE records ADD COLUMN cleared_at TEXT;
CREATE INDEX queries_by_plate ON queries(plate, id);
)";

// A row of an old file's records table: letter, first seen, last seen (step numbers), cleared at (a step
// number, 0 for none; version 2 only) and the key's distinguishing byte.
struct OldRecord {
    char letter;
    int firstSeen, lastSeen, clearedAt;
    char key;
};

std::string oldFileSql(int version, int queries, const std::vector<OldRecord>& rows) {
    std::string sql = std::string(kV1Schema) + (version >= 2 ? kV2Columns : "");
    for (int q = 1; q <= queries; ++q)
        sql += "INSERT INTO queries(plate, asked_at, record_count) VALUES('川EWATCH', '" + stepTime(size_t(q)) +
               "', 1);\n";
    for (const OldRecord& r : rows) {
        const ViolationRecord& f = records().at(r.letter);
        sql +=
            "INSERT INTO records(plate, key, reason, time, place, code, department, points, fine, first_seen, "
            "last_seen";
        sql += version >= 2 ? ", cleared_at" : "";
        const char hex[] = {'0', static_cast<char>('0' + r.key), 0};
        sql += ") VALUES('川EWATCH', X'" + std::string(hex) + "'";
        for (const Text& field : f) sql += ", '" + field + "'";
        sql += ", '" + stepTime(size_t(r.firstSeen)) + "', '" + stepTime(size_t(r.lastSeen)) + "'";
        if (version >= 2) sql += r.clearedAt ? ", '" + stepTime(size_t(r.clearedAt)) + "'" : std::string(", NULL");
        sql += ");\n";
    }
    return sql + "PRAGMA user_version = " + std::to_string(version) + ";\n";
}

struct MigrationCase {
    const char* name;
    int version, queries;
    std::vector<OldRecord> rows;
    const char* stored;  // as in ChangesCase, after the migration
    Step next;           // a query after the migration
};

const MigrationCase kMigrationCases[] = {
    // Version 1 kept no clearing: a record last seen before the plate's last query stopped being listed
    // at the first query after its last sighting, not at the last one.
    {"version 1: cleared at the first query after the last sighting",
     1,
     3,
     {{'A', 1, 1, 0, 1}, {'B', 1, 3, 0, 2}, {'C', 1, 2, 0, 3}},
     "A2B0C3",
     {"ABC", "", "AC", ""}},
    {"version 1: records alike in time, place and code were one", 1, 2, {{'a', 1, 2, 0, 1}}, "a0", {"Aa", "A", "", ""}},
    {"version 2: records keep their state and are the same records",
     2,
     2,
     {{'A', 1, 2, 0, 1}, {'B', 1, 1, 2, 2}},
     "A0B2",
     {"B", "", "B", "A"}},
    // Two keys whose texts converted alike: two records, the second of their kind.
    {"version 2: rows alike in their texts stay two records",
     2,
     1,
     {{'A', 1, 1, 0, 1}, {'A', 1, 1, 0, 2}},
     "A0A0",
     {"A", "", "", "A"}},
};

TEST_F(HistoryStoreTest, OlderFilesBroughtUpToDate) {
    for (const MigrationCase& c : kMigrationCases) {
        SCOPED_TRACE(c.name);
        const std::string file = path(std::to_string(&c - kMigrationCases) + ".sqlite3");
        runSql(file, oldFileSql(c.version, c.queries, c.rows));
        auto h = open(file);
        ASSERT_TRUE(h);
        const PlateHistory stored = read(*h);
        std::string state;
        for (const StoredRecord& r : stored.records) {
            state += letterOf(r);
            int clearedAt = 0;
            for (int q = 1; q <= c.queries; ++q)
                if (r.cleared == stepTime(size_t(q))) clearedAt = q;
            EXPECT_TRUE(r.cleared.empty() || clearedAt) << r.cleared;
            state += std::to_string(clearedAt);
        }
        EXPECT_EQ(state, c.stored);
        EXPECT_EQ(stored.queries.size(), size_t(c.queries));
        const PlateChanges next = store(*h, c.next.page, stepTime(size_t(c.queries) + 1));
        EXPECT_FALSE(next.firstQuery);
        EXPECT_EQ(lettersOf(next.added), c.next.added);
        EXPECT_EQ(lettersOf(next.relisted), c.next.relisted);
        EXPECT_EQ(lettersOf(next.cleared), c.next.cleared);
        h.reset();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr);
        ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(s, 0), kHistoryVersion);
        sqlite3_finalize(s);
        sqlite3_close(db);
    }
}

// --- files that are refused ---------------------------------------------------------------------------

// A history with a few hundred records, closed (its log folded in).
void makeHistory(const std::string& file) {
    HistoryError error;
    auto h = History::open(file, error);
    ASSERT_TRUE(h) << error.message;
    h->beginQuery();
    for (int i = 0; i < 400; ++i) {
        ViolationRecord r = records().at('A');
        r[kTime] = "2010-10-19 08:" + std::to_string(i);
        h->add(r);
    }
    PlateChanges changes;
    ASSERT_TRUE(h->store(kPlate, stepTime(1), "", false, changes, error)) << error.message;
}

// The page size and number of pages of a database file.
void pageSizeOf(const std::string& file, size_t& pageSize) {
    const std::string bytes = bytesOf(file);
    ASSERT_GE(bytes.size(), 100u);
    pageSize = (size_t(static_cast<unsigned char>(bytes[16])) << 8) | static_cast<unsigned char>(bytes[17]);
    if (pageSize == 1) pageSize = 65536;
}

struct RefusedCase {
    const char* name;
    void (*make)(const std::string& file);
    HistoryFault fault;
    const char* says;  // part of the message
    bool notAsRoot;    // root may write where others may not
};

const RefusedCase kRefusedCases[] = {
    {"no database at all", [](const std::string& f) { std::ofstream(f, std::ios::binary) << std::string(3000, 'x'); },
     HistoryFault::Damaged, "已损坏", false},
    {"a history with a damaged page",
     [](const std::string& f) {
         makeHistory(f);
         size_t pageSize = 0;
         pageSizeOf(f, pageSize);
         // The last page, a leaf of the records' table or an index: its type byte made nonsense.
         const size_t last = fs::file_size(f) / pageSize - 1;
         std::fstream io(f, std::ios::binary | std::ios::in | std::ios::out);
         io.seekp(std::streamoff(last * pageSize));
         io.put('\x07');
     },
     HistoryFault::Damaged, "改名或移走", false},
    {"another program's database", [](const std::string& f) { runSql(f, "CREATE TABLE songs(title TEXT);"); },
     HistoryFault::Foreign, "不是本程序的历史记录文件", false},
    {"another program's database with a version number",
     [](const std::string& f) {
         runSql(f, "CREATE TABLE queries(x); CREATE TABLE records(y); PRAGMA user_version = 2;");
     },
     HistoryFault::Foreign, "不是本程序的历史记录文件", false},
    {"a newer version's history",
     [](const std::string& f) {
         makeHistory(f);
         runSql(f, "PRAGMA user_version = 99;");
     },
     HistoryFault::Newer, "较新的版本", false},
    {"a folder", [](const std::string& f) { fs::create_directory(f); }, HistoryFault::NotAFile, "目录", false},
    {"a named pipe", [](const std::string& f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); }, HistoryFault::NotAFile,
     "不是普通文件", false},
    {"a read-only file",
     [](const std::string& f) {
         makeHistory(f);
         fs::permissions(f, fs::perms::owner_read);
     },
     HistoryFault::ReadOnly, "无法写入", true},
    {"a file in a read-only folder",
     [](const std::string& f) {
         makeHistory(f);
         fs::permissions(fs::path(f).parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
     },
     HistoryFault::ReadOnly, "所在目录不可写", true},
    {"a read-only file of SQLite's beside it",
     [](const std::string& f) {
         makeHistory(f);
         std::ofstream(f + "-shm", std::ios::binary) << std::string(32768, '\0');
         fs::permissions(f + "-shm", fs::perms::owner_read);
     },
     HistoryFault::ReadOnly, "旁边的文件只读", true},
    {"a new file in a read-only folder",
     [](const std::string& f) {
         fs::permissions(fs::path(f).parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
     },
     HistoryFault::ReadOnly, "所在目录不可写", true},
};

TEST_F(HistoryStoreTest, RefusedFilesLeftAsTheyWere) {
    for (const RefusedCase& c : kRefusedCases) {
        SCOPED_TRACE(c.name);
        if (c.notAsRoot && geteuid() == 0) continue;
        const fs::path folder = dir_ / std::to_string(&c - kRefusedCases);
        fs::create_directories(folder);
        const std::string file = (folder / "history.sqlite3").string();
        c.make(file);
        std::vector<std::string> before;
        for (const auto& e : fs::directory_iterator(folder)) before.push_back(e.path().filename().string());
        const std::string bytes = fs::is_regular_file(file) ? bytesOf(file) : std::string();
        HistoryError error;
        EXPECT_FALSE(History::open(file, error));
        EXPECT_EQ(error.fault, c.fault) << error.message;
        EXPECT_NE(error.message.find(c.says), std::string::npos) << error.message;
        EXPECT_NE(error.message.find(file), std::string::npos) << error.message;
        // Nothing written, nothing left beside it.
        if (fs::is_regular_file(file)) {
            EXPECT_EQ(bytesOf(file), bytes);
        }
        std::vector<std::string> after;
        for (const auto& e : fs::directory_iterator(folder)) after.push_back(e.path().filename().string());
        EXPECT_EQ(after, before);
        fs::permissions(folder, fs::perms::owner_all);
    }
}

TEST_F(HistoryStoreTest, DeviceRefusedBeforeSqliteOpensIt) {
    // SQLite would put its journal beside the device. (Only what this open leaves is looked at: another
    // program may have left one there before.)
    std::vector<bool> before;
    for (const char* beside : {"/dev/null-journal", "/dev/null-wal"}) before.push_back(fs::exists(beside));
    HistoryError error;
    EXPECT_FALSE(History::open("/dev/null", error));
    EXPECT_EQ(error.fault, HistoryFault::NotAFile);
    EXPECT_EQ(error.message, "不是普通文件，不能用作历史记录：/dev/null");
    for (const char* beside : {"/dev/null-journal", "/dev/null-wal"}) {
        if (!before[size_t(beside[10] == 'w')]) {
            EXPECT_FALSE(fs::exists(beside)) << beside;
        }
    }
}

TEST_F(HistoryStoreTest, FullDiskSaidSo) {
    test::SmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "a small disk is mounted by root only";
    const std::string file = disk.file("history.sqlite3");
    HistoryError error;
    // Made on the small disk, the history fills it at once or with the first large query.
    if (auto h = History::open(file, error)) {
        h->beginQuery();
        for (int i = 0; i < 2000; ++i) {
            ViolationRecord r = records().at('A');
            r[kTime] = std::to_string(i);
            h->add(r);
        }
        PlateChanges changes;
        EXPECT_FALSE(h->store(kPlate, stepTime(1), "", false, changes, error));
    }
    EXPECT_EQ(error.fault, HistoryFault::DiskFull) << error.message;
    EXPECT_EQ(error.message, "磁盘已满，无法写入历史记录文件：" + file);
}

// A history that cannot be written is still shown, as it is, and nothing is made beside it (what SQLite
// would make there would keep the file's rights, and stand in the way once the rights are given back).
TEST_F(HistoryStoreTest, ReadOnlyHistoryReadWithoutLeavingFiles) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes where others may not";
    const std::string file = path("h.sqlite3");
    {
        auto h = open(file);
        ASSERT_TRUE(h);
        store(*h, "AB", stepTime(1));
    }
    for (const bool folderToo : {false, true}) {
        SCOPED_TRACE(folderToo ? "read-only folder" : "read-only file");
        fs::permissions(file, fs::perms::owner_read);
        if (folderToo) fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
        {
            auto h = open(file, History::Use::Read);
            ASSERT_TRUE(h);
            EXPECT_EQ(read(*h).records.size(), 2u);
        }
        fs::permissions(dir_, fs::perms::owner_all);
        EXPECT_FALSE(fs::exists(file + "-wal") || fs::exists(file + "-shm"));
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        auto h = open(file);
        ASSERT_TRUE(h);
        EXPECT_EQ(lettersOf(store(*h, "AB", stepTime(2)).added), "");
    }
}

// Rows another tool wrote are shown as they are or as unknown, never as something else.
TEST_F(HistoryStoreTest, ForeignRowsShownAsTheyAreOrUnknown) {
    const std::string file = path("h.sqlite3");
    {
        auto h = open(file);
        ASSERT_TRUE(h);
        store(*h, "A", stepTime(1));
    }
    runSql(file,
           "INSERT INTO queries(plate, asked_at, data_time, record_count) VALUES"
           "('川EWATCH', '2026-13-01T00:00:00Z', X'FF41', 1099511627776),"
           "('川EWATCH', '2026-02-30T10:00:00Z', NULL, 'many');"
           "UPDATE records SET place = X'C0AF', first_seen = 'yesterday';");
    auto h = open(file, History::Use::Read);
    ASSERT_TRUE(h);
    const PlateHistory stored = read(*h);
    ASSERT_EQ(stored.queries.size(), 3u);
    EXPECT_EQ(stored.queries[1].recordCount, int64_t{1} << 40);
    EXPECT_FALSE(stored.queries[2].recordCount.has_value());
    const std::string json = historyJson("川EWATCH", stored);
    EXPECT_NE(json.find("\"askedAt\":\"2026-13-01T00:00:00Z\",\"dataTime\":null,\"recordCount\":1099511627776"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"recordCount\":null"), std::string::npos) << json;
    EXPECT_NE(json.find("\"place\":null"), std::string::npos) << json;
    EXPECT_NE(json.find("\"firstSeen\":\"yesterday\""), std::string::npos) << json;
    const std::string text = historyText("川EWATCH", stored);
    EXPECT_NE(text.find("最近一次 2026-02-30T10:00:00Z，当时列出的记录数（不明）"), std::string::npos) << text;
    EXPECT_NE(text.find("2010-10-19 08:30  （不明）  1240"), std::string::npos) << text;
    EXPECT_NE(text.find("yesterday"), std::string::npos) << text;
    EXPECT_EQ(localTime("2026-13-01T00:00:00Z"), "2026-13-01T00:00:00Z");
    EXPECT_EQ(localTime("2026-0a-01T00:00:00Z"), "2026-0a-01T00:00:00Z");
}

}  // namespace
}  // namespace kestrane::cli
