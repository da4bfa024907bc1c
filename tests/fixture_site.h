// Test helper: the fixture site (tests/site/fixture_site.py) as a child process on loopback.
// Where KESTRANE_TEST_SITE_URL is set (http://127.0.0.1:PORT) the site is one the test driver started
// instead, and likewise tinyproxy where KESTRANE_TEST_PROXY_PORT and KESTRANE_TEST_PROXY_LOG (its log
// file) are set: a program under Wine cannot start Linux processes. Without them, on Windows, the
// fixtures throw.
#pragma once

#include <cstdint>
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

// A folder on a tmpfs of 64 KiB: a disk that fills up. Mounting needs root (and Linux); mounted() says
// whether it worked. Unmounted again with the object.
class SmallDisk {
public:
    SmallDisk();
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& path() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    TempDir dir_;
    bool mounted_ = false;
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
    std::string url_;
};

// tinyproxy on loopback, as a child process, logging the requests it gets.
class TinyProxy {
public:
    TinyProxy();
    ~TinyProxy();
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;
    int port() const { return port_; }
    // The request lines it received ("GET http://host:port/path HTTP/1.1").
    std::vector<std::string> requestLines() const;

private:
    TempDir dir_;
    int pid_ = -1;
    int port_ = 0;
    std::string log_;
    std::uintmax_t logStart_ = 0;  // a shared proxy's log: where this object's requests begin
};

// Points the current user's registry file at a folder of the test's own for the object's life (on Windows:
// imports the contents into the real registry, and deletes the proxy values again at the end).
class RegistryFileScope {
public:
    explicit RegistryFileScope(const std::string& utf8Contents);
    ~RegistryFileScope();

private:
    TempDir dir_;
    std::string saved_;
    bool hadSaved_;
};

// A registry file whose Internet Settings switch on the proxy 127.0.0.1:port.
std::string proxyRegistry(int port);

// A loopback port where nothing listens.
int closedPort();

// A loopback port that listens and never accepts: a connection completes and is never answered, until
// its backlog (listen's) is full (fill() fills the smallest); after that a connection hangs in connecting.
class SilentListener {
public:
    explicit SilentListener(int backlog = 0);
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }
    void fill();

private:
    std::intptr_t fd_ = -1;  // a socket (a SOCKET on Windows)
    int port_ = 0;
    std::vector<std::intptr_t> queued_;
};

}  // namespace kestrane::test
