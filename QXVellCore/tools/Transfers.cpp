#include "QXVellCore/tools/Transfers.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "QXVellCore/connect/Account.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/tools/FileRecv.h"
#include "QXVellCore/tools/FileSend.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/tools/ViewSessionAcks.h"
#include "QXVellCore/viewer/ViewSession.h"
#include "QXVellCore/viewer/Viewer.h"

namespace qxvell {

namespace {

namespace fs = std::filesystem;

std::string lastComponent(const std::string& path) {
    if (path == "/") return path;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool isFinal(const std::string& state) { return state == "done" || state == "failed" || state == "canceled"; }

}  // namespace

Transfers::Transfers(VellHost& host) : host_(host) { host_.journal().add("Transfers.init"); }

JSON::Value Transfers::snapshot() {
    JSON::Value out = JSON::Value::array();
    for (const auto& job : jobs) {
        if (job->hidden) continue;
        JSON::Value targets = JSON::Value::array();
        for (const auto& t : job->targets) {
            targets.push(JSON::Value::object({{"peer", t->peer},
                                              {"name", host_.account()->deviceField(t->peer, "name")},
                                              {"state", t->state},
                                              {"sent", t->sent},
                                              {"files", t->files},
                                              {"error", t->error}}));
        }
        out.push(JSON::Value::object({{"id", job->id},
                                      {"title", job->title},
                                      {"total", job->total},
                                      {"fileCount", int64_t(job->files.size())},
                                      {"createdAt", job->createdAt},
                                      {"canceled", job->canceled},
                                      {"targets", targets}}));
    }
    return out;
}

JSON::Value Transfers::list() {
    host_.journal().add(journalEntry("Transfers.list"));
    std::lock_guard<std::mutex> guard(lock);
    return snapshot();
}

void Transfers::publish(bool force) {
    // Several targets' threads publish at once: a snapshot taken earlier must not be emitted
    // after a later one, or the page keeps a stale state (a target "sending" that is done).
    std::lock_guard<std::mutex> order(publishLock);
    JSON::Value payload;
    {
        std::lock_guard<std::mutex> guard(lock);
        const int64_t now = Clock::ms();
        if (!force && now - publishedAt < kPublishEveryMs) return;
        publishedAt = now;
        payload = snapshot();
    }
    host_.platform()->emit("vell-transfers", payload);
}

uint64_t Transfers::collectFiles(const std::string& given, std::vector<TransferFile>& list) {
    std::string path = given;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::error_code error;
    const auto status = fs::status(path, error);
    if (error || status.type() == fs::file_type::not_found) return 0;
    if (!fs::is_directory(status)) {
        const auto size = fs::file_size(path, error);
        list.push_back(TransferFile{path, lastComponent(path), error ? 0 : uint64_t(size)});
        return list.back().size;
    }
    uint64_t added = 0;
    const std::string base = lastComponent(path);
    auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (list.size() >= kMaxFiles) break;
        const auto& entry = *it;
        std::error_code statError;
        // Folders are walked, not sent; a pipe, device or socket inside is left out.
        if (!entry.is_regular_file(statError)) continue;
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".")) continue;
        const auto size = entry.file_size(statError);
        list.push_back(TransferFile{entry.path().string(), base + "/" + fs::relative(entry.path(), path).string(),
                                    statError ? 0 : uint64_t(size)});
        added += list.back().size;
    }
    return added;
}

std::string Transfers::title(const std::vector<std::string>& paths, size_t fileCount) {
    std::string first = paths.empty() ? "" : paths.front();
    while (first.size() > 1 && first.back() == '/') first.pop_back();
    std::string out = lastComponent(first);
    if (paths.size() > 1 || fileCount > 1) out += " 等 " + std::to_string(fileCount) + " 个文件";
    return out;
}

JSON::Value Transfers::send(const std::vector<std::string>& deviceIds, const std::vector<std::string>& paths,
                            const std::string& destination) {
    host_.journal().add(journalEntry("Transfers.send", deviceIds, paths, destination));
    if (deviceIds.empty() || paths.empty()) {
        return JSON::Value::object({{"success", false}, {"message", "没有选设备或文件"}});
    }
    auto job = std::make_shared<TransferJob>();
    for (const auto& path : paths) {
        if (!path.empty()) job->total += collectFiles(path, job->files);
    }
    if (job->files.empty()) return JSON::Value::object({{"success", false}, {"message", "没有可以发的文件"}});
    job->title = title(paths, job->files.size());
    const std::string self = host_.account()->deviceId();
    for (const auto& id : deviceIds) {
        if (id.size() != 32 || id == self) continue;
        auto target = std::make_shared<TransferTarget>();
        target->peer = id;
        job->targets.push_back(target);
    }
    if (job->targets.empty()) return JSON::Value::object({{"success", false}, {"message", "没有可以发的设备"}});
    job->createdAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    job->dest = trimmed(destination);
    {
        std::lock_guard<std::mutex> guard(lock);
        job->id = nextId++;
        jobs.push_back(job);
    }
    for (const auto& target : job->targets) {
        const bool started = host_.workers().start("transfer", [this, job, target](std::stop_token stop) {
            runTarget(stop, job, target);
        });
        if (!started) {
            std::lock_guard<std::mutex> guard(lock);
            target->state = "failed";
            target->error = "发不出去";
        }
    }
    publish(true);
    return JSON::Value::object({{"success", true}, {"id", job->id}});
}

void Transfers::cancel(int64_t jobId) {
    host_.journal().add(journalEntry("Transfers.cancel", jobId));
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto& job : jobs) {
            if (job->id != jobId) continue;
            job->canceled = true;
            break;
        }
    }
    publish(true);
}

void Transfers::clear() {
    host_.journal().add(journalEntry("Transfers.clear"));
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto& job : jobs) {
            bool finished = true;
            for (const auto& t : job->targets) finished = finished && isFinal(t->state);
            if (finished) job->hidden = true;
        }
    }
    publish(true);
}

void Transfers::noteProgress(TransferJob& job, FileJob& fileJob, TransferTarget& target, uint64_t base) {
    bool canceled = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        canceled = job.canceled;
    }
    if (canceled) fileJob.cancel();
    const uint64_t sent = fileJob.sentBytes();
    {
        std::lock_guard<std::mutex> guard(lock);
        target.sent = base + sent;
    }
    publish(false);
}

void Transfers::runTarget(const std::stop_token& stop, const std::shared_ptr<TransferJob>& job,
                          const std::shared_ptr<TransferTarget>& target) {
    {
        std::lock_guard<std::mutex> guard(lock);
        target->state = "connecting";
    }
    publish(true);
    auto& viewer = *host_.viewer();
    auto session = viewer.openFileSession(target->peer);
    if (!session) {
        std::string why = viewer.lastError();
        if (why.empty()) why = "连不上对方";
        {
            std::lock_guard<std::mutex> guard(lock);
            target->state = "failed";
            target->error = why;
        }
        publish(true);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        target->state = "sending";
    }
    JSON::Value extra = JSON::Value::object();
    if (!job->dest.empty()) {
        const JSON::Value welcome = session->welcome.get();
        for (const auto& cap : JSON::strings(welcome, "caps")) {
            if (cap == "fs1") extra.set("dest", job->dest);
        }
    }
    ViewSessionAcks acks(*session);
    auto link = session->link.get();
    std::string error;
    for (size_t i = 0; i < job->files.size() && error.empty(); ++i) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (job->canceled) error = "已取消";
        }
        if (!error.empty()) break;
        FileJob fileJob;
        // A stopping host ends the file at the sender's next check.
        std::stop_callback onStop(stop, [&fileJob] { fileJob.cancel(); });
        uint64_t base = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            base = target->sent;
        }
        const auto& file = job->files[i];
        error = link ? sendFile(*link, acks, fileJob, file.path, file.name, extra, uint32_t(i + 1),
                                [&] { noteProgress(*job, fileJob, *target, base); })
                     : "连接断了";
        if (error.empty()) {
            std::lock_guard<std::mutex> guard(lock);
            ++target->files;
        }
    }
    {
        std::lock_guard<std::recursive_mutex> guard(viewer.lock);
        session->wanted = false;
    }
    if (link) link->close();
    {
        std::lock_guard<std::mutex> guard(lock);
        if (error.empty()) {
            target->state = "done";
        } else if (job->canceled) {
            target->state = "canceled";
        } else {
            target->state = "failed";
            target->error = error;
        }
    }
    publish(true);
}

}  // namespace qxvell
