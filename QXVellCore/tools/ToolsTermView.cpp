// The viewer's remote terminals: opening one on a device's tool connection, the page's input,
// size and close, and the device's output, end and replay notices on their way to the page.
// Output that arrives before the open has answered waits in the terminal, so the page sees it
// after the answer, in order.
#include <algorithm>

#include "QXVellCore/foundation/Base64.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/viewer/TerminalWindows.h"
#include "QXVellCore/viewer/ViewSession.h"
#include "QXVellCore/viewer/Viewer.h"

namespace qxvell {

namespace {

constexpr int64_t kOpenTimeoutMs = 15000;

JSON::Value failure(const std::string& message) {
    return JSON::Value::object({{"success", false}, {"message", message}});
}

JSON::Value success() { return JSON::Value::object({{"success", true}}); }

// The session still carries the terminal: wanted, live and its link alive.
bool usable(ViewSession& session) {
    if (!session.wanted || session.state != ViewSession::State::live) return false;
    auto link = session.link.get();
    return link && link->isAlive();
}

Bytes idHeader(uint32_t id) {
    Bytes header;
    Data::appendU32BE(header, id);
    return header;
}

JSON::Value exitEvent(const std::string& tid, int64_t code, const std::string& error) {
    return JSON::Value::object({{"tid", tid}, {"code", code}, {"error", error}});
}

}  // namespace

std::shared_ptr<ToolTerm> Tools::termByTid(const std::string& tid) {
    std::lock_guard<std::mutex> guard(lock);
    for (auto& term : terms) {
        if (term->tid == tid) return term;
    }
    return nullptr;
}

void Tools::touchConns(ViewSession& session) {
    std::lock_guard<std::mutex> guard(lock);
    for (auto& conn : conns) {
        if (conn->session.get() == &session) conn->usedAt = Clock::ms();
    }
}

void Tools::openTerm(const std::string& deviceId, const Completion& completion, const std::string& shell,
                     const std::string& window, int64_t columns, int64_t rows) {
    host_.journal().add(journalEntry("Tools.openTerm", deviceId, shell, window, columns, rows));
    auto [session, error] = connect(deviceId);
    if (!session) return completion(failure(error));
    const auto caps = JSON::strings(session->welcome.get(), "caps");
    if (std::find(caps.begin(), caps.end(), "term1") == caps.end()) {
        return completion(failure("对方的版本太老，先更新"));
    }
    const std::string wish = shell == "cmd" ? "cmd" : "powershell";

    auto term = std::make_shared<ToolTerm>();
    term->session = session;
    term->window = window;
    term->peer = deviceId;
    term->held = true;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto conn = connFor(deviceId);
        term->termId = ++conn->nextTerm;
        // The counter of one device wraps only after 4294967295 terminals; 0 is no terminal id.
        if (term->termId == 0) term->termId = ++conn->nextTerm;
        term->tid = Random::hex(6);
        terms.push_back(term);
    }
    auto wait = addWait(session, Msg::termOpen, term->termId);
    auto link = session->link.get();
    const JSON::Value request = JSON::Value::object({{"id", int64_t(term->termId)},
                                                     {"cols", std::clamp<int64_t>(columns, 2, 1000)},
                                                     {"rows", std::clamp<int64_t>(rows, 1, 500)},
                                                     {"shell", wish}});
    const bool sent = link && link->send(Msg::termOpen, {}, JSON::encode(request));
    std::optional<JSON::Value> reply;
    if (sent) reply = awaitReply(wait, kOpenTimeoutMs);
    removeWait(wait);

    if (reply && JSON::bool_(*reply, "ok", false)) {
        if (window.starts_with("term-") && !host_.termWins()->owns(window)) {
            closeTerm(term->tid);
            return completion(failure("终端窗口已经关了"));
        }
        completion(JSON::Value::object({{"success", true},
                                        {"tid", term->tid},
                                        {"shell", JSON::string(*reply, "shell", wish)},
                                        {"persistent", JSON::bool_(*reply, "restorable", false)},
                                        {"resumed", JSON::bool_(*reply, "resumed", false)}}));
        std::lock_guard<std::mutex> guard(lock);
        const std::vector<std::string> pending = std::move(term->pending);
        term->pending.clear();
        term->held = false;
        for (const auto& data : pending) {
            host_.platform()->emitToWindow(window, "term-data", JSON::Value::object({{"tid", term->tid}, {"data", data}}));
        }
        if (term->replayDone) {
            host_.platform()->emitToWindow(window, "term-replay-done", JSON::Value::object({{"tid", term->tid}}));
        }
        return;
    }
    std::string message = reply ? JSON::string(*reply, "error", "") : "";
    if (message.empty()) message = link && link->isAlive() ? "对方没有回应" : "连接断了";
    {
        std::lock_guard<std::mutex> guard(lock);
        std::erase(terms, term);
    }
    completion(failure(message));
}

JSON::Value Tools::handleTermInputRoute(const std::string& tid, const std::string& data) {
    host_.journal().add(journalEntry("Tools.handleTermInputRoute", tid, data));
    auto term = termByTid(tid);
    if (!term) return failure("终端已经关了");
    if (!usable(*term->session)) return failure("连接断了");
    // Text that is no base64 sends the id alone, which the device ignores.
    const Bytes bytes = Base64::decode(data).value_or(Bytes{});
    auto link = term->session->link.get();
    if (!link || !link->send(Msg::termData, idHeader(term->termId), bytes)) return failure("发不出去");
    touchConns(*term->session);
    return success();
}

JSON::Value Tools::handleTermResizeRoute(const std::string& tid, int64_t columns, int64_t rows) {
    host_.journal().add(journalEntry("Tools.handleTermResizeRoute", tid, columns, rows));
    auto term = termByTid(tid);
    if (!term) return failure("终端已经关了");
    if (!usable(*term->session)) return failure("连接断了");
    auto link = term->session->link.get();
    const JSON::Value size = JSON::Value::object({{"id", int64_t(term->termId)},
                                                  {"cols", std::clamp<int64_t>(columns, 2, 1000)},
                                                  {"rows", std::clamp<int64_t>(rows, 1, 500)}});
    if (!link || !link->sendJSON(Msg::termResize, size)) return failure("发不出去");
    touchConns(*term->session);
    return success();
}

JSON::Value Tools::closeTerm(const std::string& tid, bool detach) {
    host_.journal().add(journalEntry("Tools.closeTerm", tid));
    std::shared_ptr<ToolTerm> term;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = std::find_if(terms.begin(), terms.end(), [&](const auto& t) { return t->tid == tid; });
        if (found != terms.end()) {
            term = *found;
            terms.erase(found);
        }
    }
    if (!term || !usable(*term->session)) return success();
    auto link = term->session->link.get();
    const bool sent = detach ? link->sendJSON(Msg::termOpen, JSON::Value::object({{"op", "detach"},
                                                                                  {"id", int64_t(term->termId)}}))
                             : link->send(Msg::termClose, idHeader(term->termId), {});
    if (sent) touchConns(*term->session);
    return success();
}

void Tools::closeWindowTerms(const std::string& window) {
    std::vector<std::string> tids;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto& term : terms) {
            if (term->window == window) tids.push_back(term->tid);
        }
    }
    for (const auto& tid : tids) closeTerm(tid);
}

void Tools::termOutput(ViewSession& session, uint32_t termId, const std::string& base64) {
    std::lock_guard<std::mutex> guard(lock);
    for (auto& term : terms) {
        if (term->session.get() != &session || term->termId != termId) continue;
        if (term->held) {
            term->pending.push_back(base64);
        } else {
            host_.platform()->emitToWindow(term->window, "term-data",
                                           JSON::Value::object({{"tid", term->tid}, {"data", base64}}));
        }
        return;
    }
}

void Tools::termEnded(ViewSession& session, uint32_t termId, const JSON::Value& report) {
    std::shared_ptr<ToolTerm> term;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = std::find_if(terms.begin(), terms.end(), [&](const auto& t) {
            return t->session.get() == &session && t->termId == termId;
        });
        if (found == terms.end()) return;
        term = *found;
        terms.erase(found);
    }
    host_.platform()->emitToWindow(term->window, "term-exit",
                                   exitEvent(term->tid, JSON::int_(report, "code", -1), JSON::string(report, "error", "")));
}

JSON::Value Tools::connStatus(const std::string& deviceId) {
    std::lock_guard<std::mutex> guard(lock);
    for (auto& conn : conns) {
        if (conn->peer != deviceId) continue;
        const bool live = conn->session && usable(*conn->session);
        return JSON::Value::object({{"live", live}, {"error", conn->error}, {"opening", conn->opening}});
    }
    return JSON::Value::object({{"live", false}, {"error", ""}, {"opening", false}});
}

void Tools::dropConn(const std::string& deviceId) {
    std::shared_ptr<ViewSession> session;
    std::vector<std::shared_ptr<ToolTerm>> ended;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = std::find_if(conns.begin(), conns.end(), [&](const auto& c) { return c->peer == deviceId; });
        if (found == conns.end()) return;
        session = (*found)->session;
        conns.erase(found);
        if (session) {
            std::erase_if(terms, [&](const std::shared_ptr<ToolTerm>& term) {
                if (term->session != session) return false;
                ended.push_back(term);
                return true;
            });
        }
    }
    for (auto& term : ended) host_.platform()->emitToWindow(term->window, "term-exit", exitEvent(term->tid, -1, "已断开"));
}

}  // namespace qxvell
