// What kestrane-query prints about the history: the changes a query brought, what is stored for a plate,
// and the desktop notice of new records. All texts are UTF-8 and safe for a terminal.
#pragma once

#include <string>

#include "cli/history.h"

namespace kestrane::cli {

// "新增 1 条，不再列出 1 条：" (with "再次列出 1 条，" between when records are listed again) and a line
// for each record: "+" for new ones, "*" for those listed again, "-" for those gone.
std::string changesText(const PlateChanges& changes);
// The changes as further members of a plate's JSON object: ,"changes":{...}
std::string changesJson(const PlateChanges& changes);
// Everything stored for a plate (plateName: "川EA1234"), as a table, or as one JSON object and a newline.
// A stored text that is no UTF-8 (another tool's) is shown as unknown, and null in JSON.
std::string historyText(const std::string& plateName, const PlateHistory& history);
std::string historyJson(const std::string& plateName, const PlateHistory& history);
// The notice of a plate's new records (never of those listed again): false when there are none.
bool newRecordsNotice(const std::string& plateName, const PlateChanges& changes, std::string& title, std::string& body);
// A time as the history keeps it (UTC) in local time, "YYYY-MM-DD HH:MM:SS"; as it is when it is no such time.
std::string localTime(const std::string& utc);

}  // namespace kestrane::cli
