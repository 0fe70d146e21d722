#pragma once
// What this run has changed on the X server that the server would keep if the program were
// killed: the virtual monitor it placed, the keys whose auto-repeat it turned off while a viewer
// held them, and the empty keycodes it put keysyms on to type characters no key has. Each change is noted in a small file of the data folder (replaced whole in
// one step); the next start on the same display undoes what the file names and drops it. The
// file, not the names on the server, says what is ours: another copy on the same display (a
// second data folder) keeps its monitor, and a key whose repeat the user turned off stays off.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QXVell/capture/X11LeftoversRecord.h"

namespace qxvell {

class SerialQueue;

class X11Leftovers {
public:
    using Record = X11LeftoversRecord;
    // The file when it is a regular file of this user that nobody else can write, else none.
    static std::optional<Record> read(const std::filesystem::path& path);

    // Undoes what an earlier run on `display` (empty: $DISPLAY) left, as the file at `path` says,
    // over a connection of its own, logs what it did and removes the file. Call it before this
    // run changes anything.
    static void restore(const std::filesystem::path& path, const std::string& display);

    X11Leftovers(std::filesystem::path path, std::string display);
    // Waits for the last note to be written.
    ~X11Leftovers();
    X11Leftovers(const X11Leftovers&) = delete;
    X11Leftovers& operator=(const X11Leftovers&) = delete;

    // Written before this returns: the monitor is noted before the server gets it.
    void setMonitor(const std::optional<std::string>& name);
    // Written soon on a queue of its own: held keys change with every press and release.
    void setRepeatOff(const std::set<uint32_t>& codes);
    // Likewise: they change with a text.
    void setScratch(const std::set<uint32_t>& codes);
    // Blocks until the notes so far are on disk. For tests.
    void flush();

private:
    void writeSoon();
    void writeNow();

    const std::filesystem::path path_;
    std::mutex lock_;
    Record record_;          // under lock_
    bool queued_ = false;    // under lock_: a write is on the queue
    std::mutex writeLock_;   // one writer at a time
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace qxvell
