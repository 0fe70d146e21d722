#pragma once
// Sending local files to several devices at once: one job per send, one "transfer" worker per
// target device over a file session of its own, and the "vell-transfers" event that shows them.
// Jobs live as long as the process; clearing only hides finished ones.
//
// `lock` guards every job and target field, `nextId` and `publishedAt`; a job's files are fixed
// before it is published and read without it. `publishLock` is held from a snapshot to its event,
// so the events leave in the order their snapshots were taken (the last one is the true state);
// it is taken before `lock`, never after.
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class VellHost;
class FileJob;

struct TransferFile {
    std::string path;
    std::string name;  // as the receiver files it
    uint64_t size = 0;
};

struct TransferTarget {
    std::string peer;
    std::string state = "waiting";  // connecting, sending, done, failed, canceled
    uint64_t sent = 0;
    int64_t files = 0;
    std::string error;
};

struct TransferJob {
    int64_t id = 0;
    std::string title;
    uint64_t total = 0;
    int64_t createdAt = 0;
    std::vector<TransferFile> files;
    std::vector<std::shared_ptr<TransferTarget>> targets;
    bool canceled = false;
    bool hidden = false;
    std::string dest;
};

class Transfers {
public:
    static constexpr size_t kMaxFiles = 20000;
    static constexpr int64_t kPublishEveryMs = 250;

    explicit Transfers(VellHost& host);
    Transfers(const Transfers&) = delete;
    Transfers& operator=(const Transfers&) = delete;

    // The jobs that are not hidden, as the UI shows them.
    JSON::Value list();
    JSON::Value send(const std::vector<std::string>& deviceIds, const std::vector<std::string>& paths,
                     const std::string& destination);
    void cancel(int64_t jobId);
    void clear();
    // Emits "vell-transfers"; unforced, at most once per 250 ms.
    void publish(bool force);

    // Appends the files at `path` (a file, or every file below a folder except those whose name
    // begins with a dot) while the list holds fewer than 20000; the bytes added.
    static uint64_t collectFiles(const std::string& path, std::vector<TransferFile>& list);
    // The job's display title.
    static std::string title(const std::vector<std::string>& paths, size_t fileCount);

    std::mutex publishLock;
    std::mutex lock;
    std::vector<std::shared_ptr<TransferJob>> jobs;  // under lock
    int64_t nextId = 1;                              // under lock
    int64_t publishedAt = 0;                         // under lock

private:
    void runTarget(const std::stop_token& stop, const std::shared_ptr<TransferJob>& job,
                   const std::shared_ptr<TransferTarget>& target);
    void noteProgress(TransferJob& job, FileJob& fileJob, TransferTarget& target, uint64_t base);
    JSON::Value snapshot();  // the caller holds lock

    VellHost& host_;
};

}  // namespace qxvell
