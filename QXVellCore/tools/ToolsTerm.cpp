// The host's remote terminals: a viewer's open request is refused or gets a login shell, whose
// output a "tools-term" worker streams back until the shell, the link or the terminal ends.
#include <algorithm>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/Pty.h"
#include "QXVellCore/tools/Tools.h"

namespace qxvell {

namespace {

constexpr size_t kMaxTerms = 4;
constexpr size_t kReadBytes = 65536;
constexpr int64_t kReadMs = 200;
constexpr int kReapChecks = 50;
constexpr int64_t kReapStepMs = 20;

std::string lastComponent(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::shared_ptr<Link> linkOf(VellHost& host, AgentSession& session) {
    std::lock_guard<std::mutex> guard(host.agent()->lock);
    return session.link;
}

bool alive(VellHost& host, AgentSession& session) {
    auto link = linkOf(host, session);
    return link && link->isAlive();
}

void reply(VellHost& host, AgentSession& session, int64_t id, bool ok, const std::string& shell,
           const std::string& error) {
    if (auto link = linkOf(host, session)) {
        link->sendJSON(Msg::termOpen,
                       JSON::Value::object({{"id", id}, {"ok", ok}, {"shell", shell}, {"error", error}}));
    }
}

}  // namespace

void AgentTerm::open(Tools& tools, AgentSession& session, const std::shared_ptr<AgentTools>& record,
                     const JSON::Value& request) {
    VellHost& host = tools.host_;
    int64_t id = JSON::int_(request, "id", 0);
    if (id < 1 || id > 0xFFFFFFFFLL) id = 0;
    const int64_t cols = std::clamp<int64_t>(JSON::int_(request, "cols", 120), 2, 1000);
    const int64_t rows = std::clamp<int64_t>(JSON::int_(request, "rows", 30), 1, 500);
    const std::string shellPath = Pty::defaultShell();
    const std::string shell = lastComponent(shellPath);
    auto refuse = [&](const std::string& error) { reply(host, session, id, false, shell, error); };

    if (session.guest || session.lan) return refuse("临时访客不能开终端");
    if (!host.settings()->bool_("allowTerminal", true)) return refuse("对方关掉了远程终端");
    if (!host.agent()->controlAllowed()) return refuse("对方没有开启允许被控");
    if (id == 0) return refuse("终端编号不对");
    {
        std::lock_guard<std::mutex> guard(record->lock);
        if (record->terms.contains(uint32_t(id))) return refuse("这个终端已经开着");
        if (record->terms.size() >= kMaxTerms) return refuse("一条连接最多开 4 个终端");
    }
    auto pty = Pty::spawn(cols, rows, shellPath);
    if (!pty) return refuse("开不了终端");

    auto term = std::make_shared<AgentTerm>();
    term->wire = uint32_t(id);
    term->pty = pty;
    {
        std::unique_lock<std::mutex> guard(record->lock);
        if (record->ended) {
            guard.unlock();
            pty->close();
            return;
        }
        record->terms[term->wire] = term;
    }
    reply(host, session, id, true, pty->shellName, "");
    host.agent()->publishIfUseChanged();
    std::string name = host.account()->deviceField(session.peer, "name");
    if (name.empty()) name = "控制端";
    Log::write("[终端] " + name + " 开了一个 " + pty->shellName);

    auto self = session.weak_from_this().lock();
    const bool started = self && host.workers().start("tools-term", [&tools, self, record, term](std::stop_token stop) {
        pump(tools, self, record, term, stop);
    });
    if (!started) {
        Log::write("[终端] 开不了 tools-term 线程");
        {
            std::lock_guard<std::mutex> guard(record->lock);
            auto found = record->terms.find(term->wire);
            if (found != record->terms.end() && found->second == term) record->terms.erase(found);
        }
        pty->close();
        Bytes header;
        Data::appendU32BE(header, term->wire);
        if (auto link = linkOf(host, session)) {
            link->send(Msg::termClose, header,
                       JSON::encode(JSON::Value::object({{"code", -1}, {"error", "开不了终端"}})));
        }
    }
}

void AgentTerm::pump(Tools& tools, const std::shared_ptr<AgentSession>& session,
                     const std::shared_ptr<AgentTools>& record, const std::shared_ptr<AgentTerm>& term,
                     const std::stop_token& stop) {
    VellHost& host = tools.host_;
    Pty& pty = *term->pty;
    Bytes header;
    Data::appendU32BE(header, term->wire);
    bool exited = false;
    int code = -1;
    for (;;) {
        if (stop.stop_requested()) break;
        auto link = linkOf(host, *session);
        if (!link || !link->isAlive()) break;
        auto bytes = pty.read(kReadBytes, kReadMs);
        if (!bytes) {
            if (!pty.isClosed()) {
                // End of output without a close here: the shell ended by itself.
                exited = true;
                for (int i = 0; i < kReapChecks && pty.isRunning(); i++) sleepMs(kReapStepMs);
                code = pty.exitCode();
            }
            break;
        }
        if (!bytes->empty()) link->send(Msg::termData, header, *bytes);
        if (pty.isClosed()) break;
    }
    std::string why;
    {
        std::lock_guard<std::mutex> guard(record->lock);
        auto found = record->terms.find(term->wire);
        if (found != record->terms.end() && found->second == term) record->terms.erase(found);
        why = term->closeWhy;
    }
    if ((exited || !why.empty()) && alive(host, *session)) {
        JSON::Value report = JSON::Value::object({{"code", exited ? code : -1}});
        if (!why.empty()) report.set("error", why);
        if (auto link = linkOf(host, *session)) link->send(Msg::termClose, header, JSON::encode(report));
    }
    pty.close();
    host.agent()->publishIfUseChanged();
    Log::write(exited ? "[终端] " + pty.shellName + " 退出了" : "[终端] 关了一个 " + pty.shellName);
}

}  // namespace qxvell
