#pragma once
// Sending files to several devices at once. Until it arrives there are no jobs.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class VellHost;

class Transfers {
public:
    explicit Transfers(VellHost& host);
    Transfers(const Transfers&) = delete;
    Transfers& operator=(const Transfers&) = delete;

    JSON::Value list();
    JSON::Value send(const std::vector<std::string>& deviceIds, const std::vector<std::string>& paths,
                     const std::string& destination);
    void cancel(int64_t jobId);
    void clear();

    std::mutex lock;
    std::vector<JSON::Value> jobs;
    int64_t nextId = 1;
    int64_t publishedAt = 0;

private:
    VellHost& host_;
};

}  // namespace qxvell
