#pragma once
// One login shell of this machine behind a pseudo-terminal: its output is read and its input
// written on the master side. Knows nothing of links or users; safe to use from several threads
// (one reader, any writers, a close from anywhere).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

class Pty : public std::enable_shared_from_this<Pty> {
public:
    // How long a stalled write waits for the shell to take input before it fails.
    static constexpr int64_t kWriteStallMs = 10'000;
    // How long after the hang-up a shell that still runs is killed.
    static constexpr int64_t kKillDelayMs = 300;

    // The shell to run: SHELL, else the user's login shell, else the first of zsh, bash, sh in /bin
    // that is executable, else "/bin/sh".
    static std::string defaultShell();
    // Starts `shell` (empty: the default shell) as a login shell in a new session with the given
    // window size. None when the pseudo-terminal or the process cannot be made.
    static std::shared_ptr<Pty> spawn(int64_t columns, int64_t rows, const std::string& shell = {});

    // A Pty dropped without close is closed here; its shell is killed after the hang-up delay.
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // Up to maxBytes of output, waiting at most timeoutMs. Empty bytes: nothing yet, ask again.
    // None: the terminal is finished (closed, end of output or an error). A close from another
    // thread ends a waiting read at once.
    std::optional<Bytes> read(size_t maxBytes, int64_t timeoutMs);
    // Writes every byte as input. False when closed, on an error, or when the shell has taken
    // nothing for kWriteStallMs.
    bool write(ByteView bytes);
    // Rows below 1 become 1, columns below 2 become 2, both at most 65535. Nothing once closed.
    void resize(int64_t columns, int64_t rows);
    // True once close was called.
    bool isClosed();
    // Polls the shell without blocking; records its exit status once it has ended.
    bool isRunning();
    // The shell's exit code: 128 plus the signal when killed by one; -1 while it runs or unknown.
    int exitCode();
    // Hangs up the shell (its process group and itself) and kills it kKillDelayMs later if it
    // still runs; the master descriptor closes once the shell is reaped and no call uses it.
    // Returns at once; idempotent.
    void close();

    const int32_t pid;
    const std::string shellName;  // last path component of the shell, such as "bash"

private:
    Pty(int32_t pid, int master, int wake, std::string shellName);

    // Counts a call that uses the master descriptor; false once closed.
    bool enter();
    void leave();
    // Closes the master descriptor now, or when the last call using it leaves. Holds lock_.
    void releaseMasterLocked();
    // waitpid without blocking; records the status. True only while the shell runs. Holds lock_.
    bool runningLocked();
    // The step kKillDelayMs after close, while this Pty still exists.
    void finishClose();

    std::mutex lock_;
    bool closed_ = false;
    bool reaped_ = false;
    int status_ = 0;
    int users_ = 0;            // calls between enter and leave
    bool releasing_ = false;   // close the master when users_ drops to 0
    int master_;               // -1 once closed
    const int wake_;           // signalled by close: ends waits on the master
};

}  // namespace qxvell
