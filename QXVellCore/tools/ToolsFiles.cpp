// Files on the host side of a tool connection: where a controller's uploads land, and serving a
// controller's pull of files and folders from this machine.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <stop_token>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/FilePull.h"
#include "QXVellCore/tools/FileSend.h"
#include "QXVellCore/tools/StagingFolder.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/tools/Transfers.h"

namespace qxvell {

namespace {

// Files of a pull sent ahead of their acknowledgements.
constexpr size_t kFilesAhead = 64;

std::shared_ptr<Link> linkOf(Agent& agent, AgentSession& session) {
    std::lock_guard<std::mutex> guard(agent.lock);
    return session.link;
}

void sendDone(const std::shared_ptr<Link>& link, int64_t rid, int64_t files, uint64_t bytes, const std::string& error) {
    if (!link) return;
    link->sendJSON(Msg::files,
                   JSON::Value::object({{"op", "done"}, {"rid", rid}, {"files", files}, {"bytes", bytes}, {"error", error}}));
}

std::string lastComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void Tools::agentFileOpen(AgentSession& session, AgentTools& record, const Bytes& body) {
    if (body.size() <= 4) return;
    auto link = linkOf(*host_.agent(), session);
    if (!link) return;
    JSON::Value message = JSON::Value::object();
    if (auto parsed = JSON::parse(ByteView(body).subspan(4)); parsed && parsed->isObject()) message = std::move(*parsed);
    if (const std::string clip = JSON::string(message, "clip", ""); !clip.empty()) {
        // A file of a controller's clipboard batch goes into that batch's folder.
        if (StagingFolder::isBatchName(clip) && host_.settings()->bool_("clipboard", true) &&
            host_.agent()->controlAllowed()) {
            record.rx.open(*link, body, clipBatchDir(clip));
            return;
        }
        {
            std::lock_guard<std::mutex> guard(record.rx.lock);
            record.rx.discard();
        }
        FileRecv::sendAck(*link, Data::readU32BE(body, 0), FileWire::kFailed, 0, "对方关了共享剪贴板");
        return;
    }
    // A chosen folder only while this machine may be controlled: otherwise a viewer could place
    // files anywhere the user can write.
    std::string folder;
    const std::string dest = JSON::string(message, "dest", "");
    if (!dest.empty() && host_.agent()->controlAllowed()) {
        if (auto existing = existingFolder(dest)) folder = *existing;
    }
    if (folder.empty()) folder = host_.agent()->receiveDir();
    record.rx.open(*link, body, folder);
}

JSON::Value Tools::handleUploadRoute(const std::string& deviceId, const std::string& destination,
                                     const std::vector<std::string>& paths) {
    host_.journal().add(journalEntry("Tools.handleUploadRoute", deviceId, destination, paths));
    if (deviceId.size() != 32) return JSON::Value::object({{"success", false}, {"message", "设备号不对"}});
    return host_.transfers()->send({deviceId}, paths, destination);
}

void Tools::admitPull(AgentSession& session, AgentTools& record, const JSON::Value& request) {
    const int64_t rid = JSON::int_(request, "rid", 0);
    const bool allowed = host_.agent()->controlAllowed();
    bool busy = false;
    std::shared_ptr<FileJob> job;
    {
        std::lock_guard<std::mutex> guard(record.lock);
        busy = record.serving;
        if (!busy && allowed) {
            record.serving = true;
            record.pullRid = rid;
            record.pullJob = std::make_shared<FileJob>();
            job = record.pullJob;
        }
    }
    if (busy || !allowed) {
        sendDone(linkOf(*host_.agent(), session), rid, 0, 0, busy ? "上一批还没传完" : "对方没有开启允许被控");
        return;
    }
    std::string name;
    bool announced = false;
    std::string peer;
    {
        std::lock_guard<std::mutex> guard(host_.agent()->lock);
        announced = session.guest || session.lan;
        name = session.guestName;
        peer = session.peer;
    }
    if (!announced) name = host_.account()->deviceField(peer, "name");
    auto self = session.weak_from_this().lock();
    auto state = self ? agentState(*self) : nullptr;
    const bool started = self &&
                         host_.workers().start("tools-pull", [this, self, state, request, job, name](std::stop_token stop) {
                             // A stopping host cancels the pull, so the sender returns at its next check.
                             std::stop_callback onStop(stop, [job] { job->cancel(); });
                             runPull(name, *self, *state, request, *job, stop);
                         });
    if (!started) {
        Log::write("[文件] 开不了 tools-pull 线程");
        std::lock_guard<std::mutex> guard(record.lock);
        record.pullRid = 0;
        record.serving = false;
    }
}

void Tools::cancelServedPull(AgentTools& record, const JSON::Value& request) {
    const int64_t rid = JSON::int_(request, "rid", 0);
    std::shared_ptr<FileJob> job;
    {
        std::lock_guard<std::mutex> guard(record.lock);
        if (record.serving && record.pullRid > 0 && record.pullRid == rid) job = record.pullJob;
    }
    if (job) job->cancel();
}

void Tools::runPull(const std::string& viewerName, AgentSession& session, AgentTools& record,
                    const JSON::Value& request, FileJob& job, const std::stop_token& stop) {
    Log::write("[文件] " + viewerName + " 来拉文件");
    host_.agent()->publishIfUseChanged();
    servePull(session, record, request, job, stop);
    {
        std::lock_guard<std::mutex> guard(record.lock);
        record.pullRid = 0;
        record.serving = false;
    }
    host_.agent()->publishIfUseChanged();
}

void Tools::servePull(AgentSession& session, AgentTools& record, const JSON::Value& request, FileJob& job,
                      const std::stop_token& stop) {
    const int64_t rid = JSON::int_(request, "rid", 0);
    // A cancel or a stopping host ends the walk of a large tree as well as the sending.
    const auto selection = collectPull(JSON::strings(request, "paths"), [&] {
        if (auto hook = testWalkCheck.get()) hook();
        return job.isCanceled();
    });
    if (!selection.error.empty()) {
        sendDone(linkOf(*host_.agent(), session), rid, 0, 0, selection.error);
        return;
    }
    const JSON::Value extra = JSON::Value::object(
        {{"fs", rid}, {"fsBytes", selection.total}, {"fsFiles", int64_t(selection.files.size())}});
    int64_t sent = 0;
    std::string error;
    // A small file costs the receiver less than a round trip: the next files go out while earlier
    // ones wait for their acknowledgements, at most kFilesAhead of them, each counted as sent once
    // the receiver saved it. A cancel or a failure stops the sending, not the counting: a file that
    // went out whole is kept by the receiver whatever came after it, so the done reply waits for
    // the acknowledgement of every file in flight and counts all that were saved. A file cut off
    // ends with "not ok" and is dropped by the receiver unanswered; it was never in flight.
    record.acks.forgetFinals();
    std::deque<uint32_t> unsaved;
    // Set once an acknowledgement failed to come: the receiver answers in order, so the later
    // ones are only looked for, not waited for.
    bool silent = false;
    const auto settleOldest = [&] {
        const uint32_t id = unsaved.front();
        unsaved.pop_front();
        auto link = linkOf(*host_.agent(), session);
        const auto settled = link ? awaitSettled(*link, record.acks, id, silent ? 0 : kFileAckWaitMs, stop)
                                  : std::nullopt;
        if (settled && settled->empty()) {
            ++sent;
            return;
        }
        if (!settled) {
            silent = true;
            if (error.empty()) {
                error = stop.stop_requested() || job.isCanceled() ? "已取消"
                        : link && link->isAlive()                 ? "对方没有确认收到"
                                                                  : "连接断了";
            }
        } else if (error.empty()) {
            // A cancel that came while this file was awaited is what ended the pull.
            error = job.isCanceled() ? "已取消" : *settled;
        }
    };
    for (size_t i = 0; i < selection.files.size() && error.empty(); ++i) {
        if (job.isCanceled()) {
            error = "已取消";
            break;
        }
        const auto& file = selection.files[i];
        auto link = linkOf(*host_.agent(), session);
        // The viewer chose these paths: a link in their last place is not followed.
        error = link ? sendFileAhead(*link, record.acks, job, file.path, file.name, extra, uint32_t(i + 1), {},
                                     FileLinks::refuse)
                     : "连接断了";
        if (!error.empty()) break;
        unsaved.push_back(uint32_t(i + 1));
        if (unsaved.size() > kFilesAhead) settleOldest();
    }
    while (!unsaved.empty()) settleOldest();
    sendDone(linkOf(*host_.agent(), session), rid, sent, job.sentBytes(), error);
    if (error.empty()) {
        Log::write("[文件] 对方拉走了 " + std::to_string(sent) + " 个文件");
    } else {
        Log::write("[文件] 对方拉的文件没发完（" + std::to_string(sent) + "/" + std::to_string(selection.files.size()) +
                   "）：" + error);
    }
}

PullSelection Tools::collectPull(const std::vector<std::string>& paths, const std::function<bool()>& stopped) {
    PullSelection out;
    std::string error = "没有选文件";
    for (const auto& requested : paths) {
        if (out.files.size() > PullLimits::kFiles || out.total > PullLimits::kBytes) break;
        const std::string p = cleanPath(requested);
        const std::string last = lastComponent(p);
        if (!p.starts_with("/") || p.find('\0') != std::string::npos) return PullSelection{{}, 0, "路径不对"};
        if (p == "/" || last.empty()) return PullSelection{{}, 0, "不能整个盘拉过来，打开它选里面的"};
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            out.total += walkFolder(p, last, out.files, PullLimits::kFiles, PullLimits::kLevels, stopped);
            if (stopped && stopped()) return PullSelection{{}, 0, "已取消"};
        } else if (::lstat(p.c_str(), &st) != 0) {
            return PullSelection{{}, 0, "找不到 " + last};
        } else {
            out.files.push_back(PullFile{p, last, uint64_t(st.st_size)});
            out.total += uint64_t(st.st_size);
        }
    }
    if (out.files.size() > PullLimits::kFiles) return PullSelection{{}, 0, "一次最多 5000 个文件，少选一些"};
    if (out.total > PullLimits::kBytes) return PullSelection{{}, 0, "一次最多 4 GB，少选一些"};
    if (out.files.empty()) return PullSelection{{}, 0, paths.empty() ? error : "选中的文件夹是空的"};
    return out;
}

uint64_t Tools::walkFolder(const std::string& root, const std::string& rootName, std::vector<PullFile>& selection,
                           size_t fileLimit, int levelLimit, const std::function<bool()>& stopped) {
    struct Pending {
        std::string path, name;
        int level;
    };
    std::deque<Pending> queue{{root, rootName, 0}};
    uint64_t added = 0;
    size_t read = 0;
    // Asked before every folder and every entry: one folder may hold a million names.
    const auto halted = [&] { return stopped && stopped(); };
    while (!queue.empty()) {
        if (selection.size() > fileLimit || read >= PullLimits::kFoldersRead || halted()) break;
        const Pending folder = std::move(queue.front());
        queue.pop_front();
        ++read;
        DIR* dir = ::opendir(folder.path.c_str());
        if (!dir) continue;
        std::vector<std::string> names;
        bool cut = false;
        while (const dirent* entry = ::readdir(dir)) {
            if ((cut = halted())) break;
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
        if (cut) break;
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            if (halted()) return added;
            if (name == ".DS_Store") continue;
            const std::string full = folder.path + (folder.path == "/" ? "" : "/") + name;
            struct stat st {};
            if (::lstat(full.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                if (folder.level < levelLimit) queue.push_back({full, folder.name + "/" + name, folder.level + 1});
            } else if (S_ISREG(st.st_mode) && selection.size() <= fileLimit) {
                selection.push_back(PullFile{full, folder.name + "/" + name, uint64_t(st.st_size)});
                added += uint64_t(st.st_size);
            }
        }
    }
    return added;
}

}  // namespace qxvell
