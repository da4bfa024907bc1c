/*
 * Supplies the tests' scratch state and local servers: temporary folders, a 64 KiB tmpfs, an HTTP
 * fixture site, a tinyproxy, a proxy registry scope and sockets that refuse or never answer
 * connections. The site and the proxy are either taken from environment variables set by a driver
 * or, off Windows, started as child processes that get SIGTERM when the test process dies and that
 * destructors kill and reap. FixtureSite talks to its site through libcurl GETs, resetting it and
 * reading back the requests it recorded; TinyProxy reads its log from the offset it saw when made.
 * On Windows both must come from the environment, or their constructors throw.
 */
#include "fixture_site.h"

#include <curl/curl.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef KESTRANE_FIXTURE_SITE
#error "KESTRANE_FIXTURE_SITE must name tests/site/fixture_site.py"
#endif

namespace kestrane::test {

namespace fs = std::filesystem;

SmallDisk::SmallDisk() {
#ifndef _WIN32
    // Mounts a 64 KiB tmpfs over the folder; the mount's error output is discarded, and mounted_
    // records whether it worked.
    mounted_ = std::system(("mount -t tmpfs -o size=64k kestrane-test " + dir_.path() + " 2>/dev/null").c_str()) == 0;
#endif
}

SmallDisk::~SmallDisk() {
    // Unmounts only a mount that this object made.
    if (mounted_) std::system(("umount " + dir_.path()).c_str());
}

namespace {
#ifdef _WIN32
using Socket = SOCKET;
void closeSocket(Socket s) { closesocket(s); }
// Winsock wants starting once before the first socket; libcurl may not have done it yet.
void startSockets() {
    // The local static runs WSAStartup once, even across threads; a failure is remembered, so
    // every later call throws.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("WSAStartup failed");
}
#else
using Socket = int;
void closeSocket(Socket s) { close(s); }
void startSockets() {}
#endif

// The environment's value of name, or "" where it is not set.
std::string fromEnvironment(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    // Given both ranges, std::equal also compares lengths, so "Host" matches "host" but not "Hos";
    // bytes pass through unsigned char so tolower never sees a negative value.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}
}  // namespace

// The first header whose name matches without regard to case; with none it returns "", just as for
// a header with an empty value.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (sameIgnoringCase(k, name)) return v;
    }
    return {};
}

TempDir::TempDir() {
#ifdef _WIN32
    // No mkdtemp: a random name, made with create_directory, which fails on one that exists.
    std::random_device seed;
    std::mt19937_64 random(seed());
    // Tries up to 100 random names below 10^9; create_directory returns false for a name that
    // exists, so an existing folder is never taken over.
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        const fs::path p = fs::temp_directory_path() / ("kestrane-test-" + std::to_string(random() % 1000000000));
        if (fs::create_directory(p)) path_ = p.string();
    }
    if (path_.empty()) throw std::runtime_error("no temporary folder");
#else
    std::string tmpl = (fs::temp_directory_path() / "kestrane-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, hence the writable buffer.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
#endif
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when the folder cannot be
    // removed.
    fs::remove_all(path_, ec);
}

FixtureSite::FixtureSite() {
    if (const std::string given = fromEnvironment("KESTRANE_TEST_SITE_URL"); !given.empty()) {
        // A site of the driver's, shared by the tests: each object starts from its first state.
        url_ = given;
        const auto colon = given.rfind(':');
        port_ = colon == std::string::npos ? 0 : std::atoi(given.c_str() + colon + 1);
        if (port_ == 0) throw std::runtime_error("KESTRANE_TEST_SITE_URL has no port: " + given);
        // Both calls go to the shared site before this object's test uses it, so the object starts
        // from the site's first state.
        reset();
        get("/__home?reset=1");
        return;
    }
#ifdef _WIN32
    throw std::runtime_error("set KESTRANE_TEST_SITE_URL to a running fixture site (scripts/test-windows does)");
#else
    // The child writes its chosen port into this file, which the parent polls.
    const std::string portFile = dir_.file("port");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The site goes with the test process, however that ends, and keeps out of its output.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (const int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, STDOUT_FILENO);
        execlp("python3", "python3", KESTRANE_FIXTURE_SITE, "--port-file", portFile.c_str(),
               static_cast<char*>(nullptr));
        // Reached only when exec fails; _exit leaves the parent's exit handlers and stdio buffers
        // untouched in the child.
        _exit(127);
    }
    pid_ = pid;
    // Polls every 50 ms, at most 200 times or about ten seconds; a file that is missing or not yet
    // written leaves port_ at 0.
    for (int i = 0; i < 200 && port_ == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream f(portFile);
        f >> port_;
    }
    if (port_ == 0) throw std::runtime_error("the fixture site did not start");
    url_ = "http://127.0.0.1:" + std::to_string(port_);
#endif
}

FixtureSite::~FixtureSite() {
#ifndef _WIN32
    if (pid_ > 0) {
        // SIGTERM, then waitpid to reap the child so that it does not linger as a zombie.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
#endif
}

std::string FixtureSite::url() const { return url_; }

namespace {
// libcurl's write callback; returning size * n tells libcurl that every byte was taken.
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}
}  // namespace

// One blocking GET on a fresh handle; the empty proxy setting keeps libcurl from taking a proxy
// from the environment, and no error is checked, so a failed request yields whatever body arrived,
// possibly "".
std::string FixtureSite::get(const std::string& path) const {
    std::string body;
    CURL* e = curl_easy_init();
    const std::string u = url() + path;
    curl_easy_setopt(e, CURLOPT_URL, u.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(e);
    curl_easy_cleanup(e);
    return body;
}

void FixtureSite::reset() const { get("/__reset"); }

std::vector<RecordedRequest> FixtureSite::requests() const {
    // One request per block: its request line, then "name: value" lines, then an empty line.
    std::vector<RecordedRequest> out;
    std::istringstream in(get("/__requests.txt"));
    std::string line;
    RecordedRequest current;
    while (std::getline(in, line)) {
        if (line.empty()) {
            if (!current.line.empty()) out.push_back(current);
            current = {};
        } else if (current.line.empty()) {
            current.line = line;
        } else {
            // A header line without ": " becomes a name equal to the whole line with an empty
            // value.
            const auto colon = line.find(": ");
            current.headers.emplace_back(line.substr(0, colon),
                                         colon == std::string::npos ? "" : line.substr(colon + 2));
        }
    }
    return out;
}

namespace {
// 127.0.0.1:port (0: any free port, for bind).
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// Connecting to a loopback port succeeds only while something listens there.
[[maybe_unused]] bool accepts(int port) {
    startSockets();
    const Socket s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    closeSocket(s);
    return ok;
}
}  // namespace

TinyProxy::TinyProxy() {
    if (const std::string given = fromEnvironment("KESTRANE_TEST_PROXY_PORT"); !given.empty()) {
        // The driver's tinyproxy, shared: this object's requests are the log's lines from here on.
        port_ = std::atoi(given.c_str());
        log_ = fromEnvironment("KESTRANE_TEST_PROXY_LOG");
        if (port_ == 0 || log_.empty()) throw std::runtime_error("set KESTRANE_TEST_PROXY_PORT and _LOG");
        std::error_code ec;
        // The log's size now is where requestLines starts, so only lines appended after this point
        // count; a missing log counts from 0.
        logStart_ = fs::file_size(log_, ec);
        if (ec) logStart_ = 0;
        return;
    }
#ifdef _WIN32
    throw std::runtime_error("set KESTRANE_TEST_PROXY_PORT to a running tinyproxy (scripts/test-windows does)");
#else
    // A port that was free a moment ago, for the proxy to bind.
    port_ = closedPort();
    log_ = dir_.file("log");
    const std::string conf = dir_.file("tinyproxy.conf");
    // The proxy listens on and allows only loopback, and LogLevel Connect puts request lines into
    // the log that requestLines parses.
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                        << "DisableViaHeader Yes\nLogLevel Connect\nLogFile \"" << dir_.file("log") << "\"\n";
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (const int null = open("/dev/null", O_WRONLY); null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    pid_ = pid;
    // Polls every 25 ms, at most 200 times, until a connection is accepted, then checks once more
    // before giving up.
    for (int i = 0; i < 200 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!accepts(port_)) throw std::runtime_error("tinyproxy did not start");
#endif
}

TinyProxy::~TinyProxy() {
#ifndef _WIN32
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
#endif
}

std::vector<std::string> TinyProxy::requestLines() const {
    std::vector<std::string> out;
    std::ifstream log(log_, std::ios::binary);
    log.seekg(static_cast<std::streamoff>(logStart_));
    std::string line;
    const std::string mark = "Request (file descriptor ";
    while (std::getline(log, line)) {
        const auto at = line.find(mark);
        if (at == std::string::npos) continue;
        const auto colon = line.find("): ", at);
        if (colon != std::string::npos) out.push_back(line.substr(colon + 3));
    }
    return out;
}

#ifdef _WIN32
namespace {
const char* const kInternetSettings = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
void deleteProxyValues() {
    // Deletes both values with reg, discarding its output, so a value that is already gone causes
    // no error.
    for (const char* name : {"ProxyEnable", "ProxyServer"}) {
        std::system(("reg delete \"" + std::string(kInternetSettings) + "\" /v " + name + " /f >NUL 2>&1").c_str());
    }
}
}  // namespace

// Windows reads the real registry: the contents go into it with the registry editor's import, and the
// proxy values go again with the object. Only where the registry is the tests' own (a private Wine
// prefix): it rewrites the user's proxy settings.
RegistryFileScope::RegistryFileScope(const std::string& utf8Contents) : hadSaved_(false) {
    if (!std::getenv("KESTRANE_TEST_REGISTRY_WRITABLE")) {
        throw std::runtime_error("set KESTRANE_TEST_REGISTRY_WRITABLE=1 where the registry is the tests' own");
    }
    // Clears old values first, so contents without them leave none behind.
    deleteProxyValues();
    const std::string file = dir_.file("registry.reg");
    std::ofstream(file, std::ios::binary) << utf8Contents;
    if (std::system(("reg import \"" + file + "\" >NUL 2>&1").c_str()) != 0) {
        throw std::runtime_error("reg import failed");
    }
}

RegistryFileScope::~RegistryFileScope() { deleteProxyValues(); }
#else
RegistryFileScope::RegistryFileScope(const std::string& utf8Contents) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // The former XDG_CONFIG_HOME is saved so the destructor can restore it, or unset it where
    // there was none.
    hadSaved_ = old != nullptr;
    saved_ = old ? old : "";
    fs::create_directories(dir_.path() + "/kestrane");
    std::ofstream(dir_.path() + "/kestrane/registry.reg", std::ios::binary) << utf8Contents;
    // Pointing XDG_CONFIG_HOME at the temporary folder makes kestrane/registry.reg under it the
    // file that gets read.
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
}

RegistryFileScope::~RegistryFileScope() {
    if (hadSaved_) {
        setenv("XDG_CONFIG_HOME", saved_.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
}

#endif

std::string proxyRegistry(int port) {
    return "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings]\r\n"
           "\"ProxyEnable\"=dword:00000001\r\n"
           "\"ProxyServer\"=\"http=127.0.0.1:" +
           std::to_string(port) + ";https=127.0.0.1:1\"\r\n";
}

int closedPort() {
    startSockets();
    const Socket s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    // Binding to port 0 lets the system pick a free port, which getsockname reads; the socket is
    // then closed, so connections there are refused until something else binds it.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    closeSocket(s);
    return ntohs(a.sin_port);
}

SilentListener::SilentListener(int backlog) {
    startSockets();
    const Socket s = socket(AF_INET, SOCK_STREAM, 0);
    // Stored as intptr_t, which holds both a Winsock SOCKET and a POSIX descriptor.
    fd_ = static_cast<std::intptr_t>(s);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    // Listens but never accepts; the port is the one the system picked.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, backlog) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        closeSocket(s);
        throw std::runtime_error("no listening socket");
    }
    port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() {
    // Closes the queued client sockets first, then the listener.
    for (const std::intptr_t s : queued_) closeSocket(static_cast<Socket>(s));
    closeSocket(static_cast<Socket>(fd_));
}

void SilentListener::fill() {
    // A backlog of 0 holds one connection (on loopback, made within connect()); one more makes sure.
    sockaddr_in a = loopback(port_);
    // The connects are non-blocking so fill never waits, and the sockets stay open in queued_ so
    // that they keep filling the backlog.
    for (int i = 0; i < 2; ++i) {
#ifdef _WIN32
        const Socket s = socket(AF_INET, SOCK_STREAM, 0);
        u_long nonBlocking = 1;
        ioctlsocket(s, FIONBIO, &nonBlocking);
#else
        const Socket s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
#endif
        connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        queued_.push_back(static_cast<std::intptr_t>(s));
    }
}

}  // namespace kestrane::test
