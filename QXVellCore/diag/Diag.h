#pragma once
// Status reports of the host written to the log. Until they arrive nothing is reported.
#include <cstdint>

#include "QXVellCore/foundation/Locked.h"

namespace qxvell {

class VellHost;

class Diag {
public:
    explicit Diag(VellHost& host);
    Diag(const Diag&) = delete;
    Diag& operator=(const Diag&) = delete;

    void start();
    bool isEnabled();

    // Each start bumps it; a loop of an older generation ends.
    Locked<int64_t> generation{0};

private:
    VellHost& host_;
};

}  // namespace qxvell
