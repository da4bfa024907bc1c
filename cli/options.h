// kestrane-query's command line: one table of options gives both the parsing and the help text.
#pragma once

#include <string>
#include <vector>

namespace kestrane::cli {

inline constexpr int kDefaultMaxTimeSeconds = 120;
inline constexpr int kLongestSeconds = 7 * 24 * 3600;

struct Options {
    bool json = false;
    bool help = false;
    bool version = false;
    bool dataTime = false;
    std::string pagePath;
    std::string site;
    std::string proxy;
    std::vector<std::string> plates;  // as given, in the order given
    int pauseSeconds = 1;             // between two plates' queries
    std::string historyPath;          // empty: the default place
    bool noHistory = false;
    bool changes = false;
    bool notify = false;
    bool watch = false;
    std::string showHistory;                      // the plate whose history is shown
    int maxTimeSeconds = kDefaultMaxTimeSeconds;  // the whole download, retries included
    int retries = 3;                              // as the window
    int retryWaitSeconds = 5;
};

// Fills options from the arguments; returns what is wrong with them (UTF-8), or an empty string.
std::string parseArguments(int argc, char** argv, Options& options);
// The help text (UTF-8), its option lines made from the table.
std::string usageText();

// "host:port", or "http://host:port" (a trailing "/" allowed): the proxy's host and port.
bool splitProxy(std::string proxy, std::string& host, std::string& port);

}  // namespace kestrane::cli
