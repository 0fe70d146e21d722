#pragma once
// xclip as the other program on a test's X display: a reading run with its output and exit status,
// or a copy that keeps serving until the handle goes (ended by its pid). No test framework here:
// the clipboard benchmark uses it too.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qxvell::test {

struct XclipRun {
    int status = -1;  // the exit status; -1 when it did not end within the deadline (then killed)
    std::string out;
};

// `xclip <args>` with DISPLAY set to `display`, stdin empty; ended after `timeoutMs`.
XclipRun xclipRun(const std::string& display, const std::vector<std::string>& args, int timeoutMs = 20000);

// `xclip -quiet -i <args>` fed `data`: it owns the clipboard from a moment after start until
// another program copies or the handle goes.
class XclipCopy {
public:
    static std::unique_ptr<XclipCopy> start(const std::string& display, const std::vector<std::string>& args,
                                            const std::string& data);
    ~XclipCopy();
    XclipCopy(const XclipCopy&) = delete;
    XclipCopy& operator=(const XclipCopy&) = delete;

private:
    XclipCopy() = default;
    pid_t pid_ = -1;
};

}  // namespace qxvell::test
