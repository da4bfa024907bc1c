#include "lookup/code_rules.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#ifdef __MINGW32__
#include <mutex>
#endif

#include "lookup/messages.h"

namespace kestrane {

#include "lookup/code_tables_data.inc"

const std::string_view reasonTable(kReasonTableBytes, sizeof kReasonTableBytes - 1);
const std::string_view fineTable(kFineTableBytes, sizeof kFineTableBytes - 1);

namespace {

const Text kUnknownFine(msg::kUnknownFine);
const Text kFixedFine = "150";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::vector<std::string_view> splitRows(std::string_view table) {
    std::vector<std::string_view> rows;
    size_t begin = 0;
    while (begin <= table.size()) {
        const size_t end = std::min(table.find("\r\n", begin), table.size());
        rows.push_back(table.substr(begin, end - begin));
        begin = end + 2;
    }
    return rows;
}

const std::vector<std::string_view>& reasonRows() {
    static const std::vector<std::string_view> rows = splitRows(reasonTable);
    return rows;
}

const std::vector<std::string_view>& fineRows() {
    static const std::vector<std::string_view> rows = splitRows(fineTable);
    return rows;
}

// The row's text after the code, up to its "=".
std::string_view afterCode(std::string_view row, size_t codeLength) {
    const std::string_view rest = row.substr(codeLength);
    return rest.substr(0, std::min(rest.find('='), rest.size()));
}

}  // namespace

std::optional<Text> reasonForCode(std::string_view code) {
    for (const std::string_view row : reasonRows()) {
        if (row.starts_with(code) && (row.size() == code.size() || !isDigit(row[code.size()]))) {
            return Text(afterCode(row, code.size()));
        }
    }
    return std::nullopt;
}

std::optional<Text> pointsForCode(std::string_view code, int32_t& pointsTotal) {
    Text points = textMid(code, 2, 1);
    if (points == "0") return std::nullopt;
    if (points == "7") points = "12";
    pointsTotal = truncateToInteger(pointsTotal + toNumber(points));
    return points;
}

namespace {

// The fine of the first row that begins with the code, or nothing when that row has no real amount.
std::optional<Text> fineAmount(std::string_view code) {
    const auto& rows = fineRows();
    const auto row = std::find_if(rows.begin(), rows.end(), [&](std::string_view r) { return r.starts_with(code); });
    if (row == rows.end()) return std::nullopt;
    const std::string_view amount = afterCode(*row, code.size());
    const bool valid =
        !amount.empty() && amount.size() <= 4 && amount[0] != '0' && std::all_of(amount.begin(), amount.end(), isDigit);
    if (!valid) return std::nullopt;
    return Text(amount);
}

}  // namespace

Text fineForCode(std::string_view code, int32_t& fineTotal) {
    if (code == "1303" || code == "13031") return kFixedFine;
#ifdef __MINGW32__
    // A page repeats a few codes many times: remember the answers. One table for all threads, under a
    // lock: mingw-w64 frees a thread's thread_local storage before it runs the destructors of what lives
    // there, which corrupts the heap when a download thread ends.
    static std::mutex knownLock;
    static std::unordered_map<std::string, std::optional<Text>> known;
    const std::lock_guard lock(knownLock);
#else
    // A page repeats a few codes many times: remember the answers (per thread, so no lock is needed).
    static thread_local std::unordered_map<std::string, std::optional<Text>> known;
#endif
    auto it = known.find(std::string(code));
    if (it == known.end()) {
        if (known.size() > 4096) known.clear();
        it = known.emplace(std::string(code), fineAmount(code)).first;
    }
    if (!it->second) return kUnknownFine;
    fineTotal = truncateToInteger(fineTotal + toNumber(*it->second));
    return *it->second;
}

}  // namespace kestrane
