// The program's own texts, as GBK bytes (the UTF-8 form in each comment).
#pragma once

#include <string_view>

namespace kestrane::msg {

// 川E
inline constexpr std::string_view kPlatePrefix =
    "\xb4\xa8"
    "E";
//  没有违章记录！
inline constexpr std::string_view kNoRecordTail = " \xc3\xbb\xd3\xd0\xce\xa5\xd5\xc2\xbc\xc7\xc2\xbc\xa3\xa1";
// 1、恭喜你！无违章记录！\r\n\r\n2、车型或车牌号输入错误！
inline constexpr std::string_view kNoRecordBoxText =
    "1\xa1\xa2\xb9\xa7\xcf\xb2\xc4\xe3\xa3\xa1\xce\xde\xce\xa5\xd5\xc2\xbc\xc7\xc2\xbc\xa3\xa1\x0d\x0a\x0d\x0a"
    "2\xa1\xa2\xb3\xb5\xd0\xcd\xbb\xf2\xb3\xb5\xc5\xc6\xba\xc5\xca\xe4\xc8\xeb\xb4\xed\xce\xf3\xa3\xa1";
// 无记录原因
inline constexpr std::string_view kNoRecordBoxCaption = "\xce\xde\xbc\xc7\xc2\xbc\xd4\xad\xd2\xf2";
//  共有:
inline constexpr std::string_view kSummaryCount = " \xb9\xb2\xd3\xd0:";
// 条违章记录，合计扣:
inline constexpr std::string_view kSummaryPoints =
    "\xcc\xf5\xce\xa5\xd5\xc2\xbc\xc7\xc2\xbc\xa3\xac\xba\xcf\xbc\xc6\xbf\xdb:";
// 分
inline constexpr std::string_view kSummaryPointsEnd = "\xb7\xd6";
// 分 大约罚款:
inline constexpr std::string_view kSummaryFine = "\xb7\xd6 \xb4\xf3\xd4\xbc\xb7\xa3\xbf\xee:";
// 元
inline constexpr std::string_view kSummaryFineEnd = "\xd4\xaa";
// 无原因，请查看违章代码！
inline constexpr std::string_view kNoReason =
    "\xce\xde\xd4\xad\xd2\xf2\xa3\xac\xc7\xeb\xb2\xe9\xbf\xb4\xce\xa5\xd5\xc2\xb4\xfa\xc2\xeb\xa3\xa1";
//  违章数据获取中......
inline constexpr std::string_view kFetchingTail = " \xce\xa5\xd5\xc2\xca\xfd\xbe\xdd\xbb\xf1\xc8\xa1\xd6\xd0......";
// 网络出错，无法获取 川E
inline constexpr std::string_view kNetworkFailureHead =
    "\xcd\xf8\xc2\xe7\xb3\xf6\xb4\xed\xa3\xac\xce\xde\xb7\xa8\xbb\xf1\xc8\xa1 \xb4\xa8"
    "E";
//  违章数据！
inline constexpr std::string_view kNetworkFailureTail = " \xce\xa5\xd5\xc2\xca\xfd\xbe\xdd\xa3\xa1";
// 获取数据时间中......
inline constexpr std::string_view kFetchingDataTime = "\xbb\xf1\xc8\xa1\xca\xfd\xbe\xdd\xca\xb1\xbc\xe4\xd6\xd0......";
// 网络出错，数据时间获取失败！
inline constexpr std::string_view kDataTimeFailure =
    "\xcd\xf8\xc2\xe7\xb3\xf6\xb4\xed\xa3\xac\xca\xfd\xbe\xdd\xca\xb1\xbc\xe4\xbb\xf1\xc8\xa1\xca\xa7\xb0\xdc\xa3\xa1";
// 数据时间:
inline constexpr std::string_view kDataTimePrefix = "\xca\xfd\xbe\xdd\xca\xb1\xbc\xe4:";
// 未知
inline constexpr std::string_view kUnknownFine = "\xce\xb4\xd6\xaa";

// 无 (the proxy server's text when the registry has none)
inline constexpr std::string_view kNoProxyServer = "\xce\xde";

}  // namespace kestrane::msg
