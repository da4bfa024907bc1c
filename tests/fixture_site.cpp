#include "fixture_site.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef KESTRANE_FIXTURE_SITE
#error "KESTRANE_FIXTURE_SITE must name tests/site/fixture_site.py"
#endif

namespace kestrane::test {

namespace fs = std::filesystem;

std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return {};
}

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kestrane-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

FixtureSite::FixtureSite() {
    const std::string portFile = dir_.file("port");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The site goes with the test process, however that ends, and keeps out of its output.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (const int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, STDOUT_FILENO);
        execlp("python3", "python3", KESTRANE_FIXTURE_SITE, "--port-file", portFile.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    pid_ = pid;
    for (int i = 0; i < 200 && port_ == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream f(portFile);
        f >> port_;
    }
    if (port_ == 0) throw std::runtime_error("the fixture site did not start");
}

FixtureSite::~FixtureSite() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::string FixtureSite::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

namespace {
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}
}  // namespace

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

bool accepts(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}
}  // namespace

TinyProxy::TinyProxy() {
    port_ = closedPort();
    const std::string conf = dir_.file("tinyproxy.conf");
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
    for (int i = 0; i < 200 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!accepts(port_)) throw std::runtime_error("tinyproxy did not start");
}

TinyProxy::~TinyProxy() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::vector<std::string> TinyProxy::requestLines() const {
    std::vector<std::string> out;
    std::ifstream log(dir_.file("log"));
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

RegistryFileScope::RegistryFileScope(const std::string& utf8Contents) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    hadSaved_ = old != nullptr;
    saved_ = old ? old : "";
    fs::create_directories(dir_.path() + "/kestrane");
    std::ofstream(dir_.path() + "/kestrane/registry.reg", std::ios::binary) << utf8Contents;
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
}

RegistryFileScope::~RegistryFileScope() {
    if (hadSaved_) {
        setenv("XDG_CONFIG_HOME", saved_.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
}

std::string proxyRegistry(int port) {
    return "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings]\r\n"
           "\"ProxyEnable\"=dword:00000001\r\n"
           "\"ProxyServer\"=\"http=127.0.0.1:" +
           std::to_string(port) + ";https=127.0.0.1:1\"\r\n";
}

int closedPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

SilentListener::SilentListener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 0) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd_);
        throw std::runtime_error("no listening socket");
    }
    port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() {
    for (const int s : queued_) close(s);
    close(fd_);
}

void SilentListener::fill() {
    // A backlog of 0 holds one connection (on loopback, made within connect()); one more makes sure.
    sockaddr_in a = loopback(port_);
    for (int i = 0; i < 2; ++i) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        queued_.push_back(s);
    }
}

}  // namespace kestrane::test
