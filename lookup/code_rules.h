// The two built-in violation code tables and the rules that read them: a reason for a code, the
// penalty points from its second character, and the fine in yuan.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/text.h"

namespace kestrane {

// Rows of code + reason + "=", joined by CR LF (GBK).
extern const std::string_view reasonTable;
// Rows of code + fine + "=", joined by CR LF; a row alone does not say where its code ends.
extern const std::string_view fineTable;

// The reason of the first row that begins with the code and whose next byte is not a digit.
std::optional<Text> reasonForCode(std::string_view code);
// The points to show, if any, from the code's second byte ("0": none; "7": "12"); adds them to the total.
std::optional<Text> pointsForCode(std::string_view code, int32_t& pointsTotal);
// The fine to show; adds it to the total only when it is a real amount (never for "未知").
Text fineForCode(std::string_view code, int32_t& fineTotal);

}  // namespace kestrane
