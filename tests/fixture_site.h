// Test helper: the fixture site (tests/site/fixture_site.py) as a child process on loopback.
#pragma once

#include <string>
#include <vector>

namespace kestrane::test {

struct RecordedRequest {
    std::string line;  // "GET /path HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(const std::string& name) const;
};

// A fresh temporary directory, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

class FixtureSite {
public:
    FixtureSite();
    ~FixtureSite();
    FixtureSite(const FixtureSite&) = delete;
    FixtureSite& operator=(const FixtureSite&) = delete;

    int port() const { return port_; }
    std::string url() const;  // http://127.0.0.1:PORT
    std::vector<RecordedRequest> requests() const;
    void reset() const;
    // A plain GET of a control path, for tests that set the site up.
    std::string get(const std::string& path) const;

private:
    TempDir dir_;
    int pid_ = -1;
    int port_ = 0;
};

// A loopback port where nothing listens.
int closedPort();
}  // namespace kestrane::test
