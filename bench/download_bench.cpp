// Downloads one URL into a file with the download facility and prints the seconds it took.
//   download_bench URL FILE
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "platform/download.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: download_bench URL FILE\n");
        return 2;
    }
    using namespace kestrane;
    // ended is set under m and waited on with a predicate, so a task-ended event that comes before
    // the wait starts is not missed.
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    TaskParam t;
    t.operation = kOperationDownload;
    t.url = argv[1];
    t.localPath = argv[2];
    t.eventCallback = [&](const DownloadEvent& e) {
        if (e.code == kEventTaskEnded) {
            std::lock_guard lock(m);
            ended = true;
            cv.notify_all();
        }
        // Every event, ended or not, gets 0 back.
        return 0;
    };
    setNetworkOptions(20480, 0, 3);
    Download d;
    // The clock starts before addTask, so the time printed includes handing the task over.
    const auto start = std::chrono::steady_clock::now();
    // A refused task returns 1 before the wait, which would otherwise block forever.
    if (!addTask(d, t)) return 1;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ended; });
    std::printf("%.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}
