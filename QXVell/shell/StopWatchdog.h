#pragma once
// Stop signals end the program within a bound whatever its other parts wait for. The orderly stop
// runs on the main loop, which may itself be waiting for an X server that stopped answering (a
// reply that never comes); the watchdog notices SIGTERM and SIGINT on a thread of its own and, when
// the process is still there kDeadlineMs later, logs why and ends it.
namespace qxvell::StopWatchdog {

inline constexpr int kDeadlineMs = 10000;
// The status of a process the watchdog ended.
inline constexpr int kExitForced = 1;

// After the main loop's own signal handlers are in place: chains to them for SIGTERM and SIGINT.
// Once per process; false when the watchdog could not be set up.
bool arm(int deadlineMs = kDeadlineMs);
// The orderly stop has begun by other means (a windowless host took the signal itself): the same
// deadline from now.
void stopping(int deadlineMs = kDeadlineMs);
// The orderly stop is over and only the process's own exit is left: a countdown running or yet to
// start stands down. Without this, a stop that used most of its time would have the watchdog end
// a clean exit with kExitForced, its log line racing the exit's destructors.
void finished();

}  // namespace qxvell::StopWatchdog
