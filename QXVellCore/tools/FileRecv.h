#pragma once
// Files crossing a session link: the four messages (open 48, data 49, end 50, acknowledgement
// 52), the receiver that writes one file at a time into a part file, the record in which a
// sender finds the receiver's acknowledgements, and the progress record of a transfer.
//
// The receiver trusts nothing the sender names: every folder below the receiving folder is
// entered with openat and O_NOFOLLOW, the part file is created exclusively, and the finished file
// takes its free final name with a rename that never replaces anything. A part file never takes
// the final name unless every announced byte arrived and reached the disk.
//
// A receiver in batches (a pull of many files) does not wait for the disk after each file: a
// finished file is acknowledged at once, so the sender goes on with the next, and keeps its part
// name until one sync of the file system covers the whole batch; only then does it take its final
// name and count as saved for the owner (`takeSaved`). A batch ends after `batchFiles` files or
// `kBatchBytes` bytes, and its sync then runs on a thread of the receiver's own while the next
// files arrive (one batch at a time); the last batch is synced when the owner calls `syncSaved`
// at the end of the transfer. A transfer cut off before a batch was handed to its sync leaves none
// of that batch behind; a batch whose sync had begun is named when its sync ends.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/Thread.h"

namespace qxvell {

class Link;

namespace FileWire {

inline constexpr size_t kChunk = 65536;
inline constexpr uint8_t kSaved = 1;
inline constexpr uint8_t kFailed = 2;
inline constexpr uint8_t kProgress = 3;

Bytes dataHeader(uint32_t id, uint64_t offset);
Bytes endBody(uint32_t id, bool ok);
Bytes ackBody(uint32_t id, uint8_t state, uint64_t bytes, const std::string& text);

}  // namespace FileWire

// Receives the files of one peer, one at a time.
class FileRecv {
public:
    // Progress is acknowledged at most once in this many ms (strictly more must have passed).
    static constexpr int64_t kAckEveryMs = 399;
    // A batch is synced once it holds this many bytes, whatever its number of files.
    static constexpr uint64_t kBatchBytes = uint64_t(256) << 20;

    FileRecv() = default;
    ~FileRecv();
    FileRecv(const FileRecv&) = delete;
    FileRecv& operator=(const FileRecv&) = delete;

    std::mutex lock;
    uint32_t id = 0;    // under lock; 0 when idle
    std::string path;   // under lock: the final path the file is meant for
    std::string temp;   // under lock: the part file
    uint64_t size = 0;  // under lock
    uint64_t got = 0;   // under lock: highest end offset written
    int64_t ackAt = 0;  // under lock
    // The clipboard batch the current file belongs to; empty for a plain file.
    std::string clip;  // under lock
    // Files are synced in batches (see above) rather than one by one.
    bool batched = false;     // under lock
    size_t batchFiles = 1000;  // under lock

    // Starts the file a kind-48 body announces, into `folder` (made when missing). False when
    // the body is too short or the file was refused (the refusal is acknowledged).
    bool open(Link& link, ByteView body, const std::string& folder);
    // A kind-49 body: the bytes written, -1 when ignored or failed.
    int64_t write(Link& link, ByteView body);
    // A kind-50 body: the final path of a saved file.
    std::optional<std::string> finish(Link& link, ByteView body);
    // Closes an unfinished file and deletes its part file, and the part files of a batch not yet
    // synced. The caller holds lock.
    void discard();
    bool receiving() const { return fd_ >= 0; }
    // Waits for a batch whose sync is running, then syncs the rest now and gives them their final
    // names; false when this or an earlier batch's sync or naming failed (those files are
    // deleted). Takes lock.
    bool syncSaved();
    // The final paths of the files saved since the last call, in the order they arrived; never
    // waits for a sync.
    std::vector<std::string> takeSaved();
    // File system syncs made for batches so far.
    int64_t batchSyncs();

    static void sendAck(Link& link, uint32_t id, uint8_t state, uint64_t bytes, const std::string& text);

private:
    // A finished file of a batch, waiting under its part name for the batch's sync.
    struct Unsynced {
        int dirFd = -1;
        uint64_t device = 0;
        std::string leaf, tempLeaf, dirPath;
    };

    void closeAll();
    void dropOpen();
    // Syncs the batch's file systems and names its files; false when either failed (those files
    // are deleted). Takes results_ only, so it may run on syncer_ while lock is held elsewhere.
    bool syncBatch(std::vector<Unsynced> batch);
    // Hands the full batch to a sync of its own once the previous one ended. The caller holds lock.
    void handOffLocked();

    int fd_ = -1;     // the part file; under lock
    int dirFd_ = -1;  // the folder holding it; under lock
    std::string leaf_;      // final name inside dirFd_ as first chosen
    std::string tempLeaf_;  // part file name inside dirFd_
    std::string dirPath_;   // dirFd_'s path, for the texts
    std::vector<Unsynced> unsynced_;  // under lock
    uint64_t unsyncedBytes_ = 0;      // under lock
    std::mutex results_;
    std::vector<std::string> saved_;  // under results_: synced and named, not yet taken
    int64_t batchSyncs_ = 0;          // under results_
    bool batchLost_ = false;          // under results_: a batch failed since the last syncSaved
    // The sync of the last full batch, which runs while later files arrive; under lock. Declared
    // last: it is joined before the rest goes.
    NamedThread syncer_;
};

// Where a sender finds the acknowledgements of its files: the sender clears id and state before a
// file starts and reads them while it sends and waits; each new acknowledgement overwrites them
// and wakes a waiting sender.
class FileAckSource {
public:
    struct Ack {
        uint32_t id = 0;
        int64_t state = 0;
        uint64_t got = 0;
        std::string text;
    };
    virtual ~FileAckSource() = default;
    virtual void resetAck() = 0;
    virtual Ack readAck() = 0;
    // The record once it holds a final acknowledgement (saved or failed) of file `id`, or as it is
    // after `ms`.
    virtual Ack waitAck(uint32_t id, int64_t ms) = 0;

    static bool isFinal(const Ack& ack, uint32_t id);
};

// The last file acknowledgement a peer sent back, and the final ones of files a sender still has
// in flight (it sends the next files before the earlier ones are acknowledged).
class FileAcks final : public FileAckSource {
public:
    // Final acknowledgements kept for files nobody waits for yet; the oldest ids go first.
    static constexpr size_t kFinalsKept = 4096;

    std::mutex lock;
    std::condition_variable changed;
    uint32_t id = 0;     // under lock
    int64_t state = 0;   // under lock
    uint64_t got = 0;    // under lock
    std::string text;    // under lock

    // Stores a kind-52 body; one shorter than 13 bytes changes nothing.
    void update(ByteView body);
    void resetAck() override;
    Ack readAck() override;
    // Takes file `id`'s final acknowledgement, kept however many came after it.
    Ack waitAck(uint32_t id, int64_t ms) override;
    // A new transfer numbers its files from 1 again: what an earlier one left is forgotten.
    void forgetFinals();

private:
    std::map<uint32_t, Ack> finals_;  // under lock
};

// Progress and cancel flag of one file job.
class FileJob {
public:
    std::mutex lock;
    uint64_t sent = 0;      // under lock: bytes handed to the link
    int64_t files = 0;      // under lock: files completed
    bool canceled = false;  // under lock
    std::string state;      // under lock: the first failure

    // Stores the state unless one is set already; true when it stored it.
    bool setStateOnce(const std::string& value);
    void cancel();
    bool isCanceled();
    uint64_t sentBytes();
};

}  // namespace qxvell
