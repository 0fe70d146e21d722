#include "support/ForeignHost.h"

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/link/Msg.h"
#include "support/LoopbackTcp.h"

namespace qxvell::test {

ForeignHost::ForeignHost(JSON::Value welcome)
    : controllerToAgent(Random::bytes(32)), agentToController(Random::bytes(32)), welcome_(std::move(welcome)) {}

ForeignHost::~ForeignHost() {
    std::shared_ptr<PeerLink> link;
    {
        std::lock_guard<std::mutex> guard(mu_);
        link = link_;
    }
    if (link) link->close();
    std::lock_guard<std::mutex> guard(serverMu_);
    server_.join();
}

void ForeignHost::attach(Viewer& viewer) {
    viewer.testConnect.set([this](ViewSession&) { return road(); });
}

void ForeignHost::useStreams(std::shared_ptr<ByteStream> viewerSide, std::shared_ptr<ByteStream> hostSide,
                             std::string path) {
    std::lock_guard<std::mutex> guard(mu_);
    nextViewer_ = std::move(viewerSide);
    nextHost_ = std::move(hostSide);
    nextPath_ = std::move(path);
}

std::optional<Viewer::TestRoad> ForeignHost::road() {
    Viewer::TestRoad given;
    std::shared_ptr<ByteStream> hostSide;
    {
        std::lock_guard<std::mutex> guard(mu_);
        if (nextViewer_) {
            given.stream = std::move(nextViewer_);
            hostSide = std::move(nextHost_);
            given.path = nextPath_;
            given.lan = false;
        }
    }
    if (!given.stream) {
        auto [dialled, accepted] = loopbackTcpPair();
        if (!dialled || !accepted) return std::nullopt;
        given.stream = dialled;
        hostSide = accepted;
    }
    given.sid = Random::hex(8);
    given.controllerToAgent = controllerToAgent;
    given.agentToController = agentToController;
    // The previous link's server has ended: its stream closed with the viewer's link.
    std::lock_guard<std::mutex> guard(serverMu_);
    server_.join();
    server_ = NamedThread("foreign-host", [this, hostSide] { serve(hostSide); });
    return given;
}

void ForeignHost::serve(std::shared_ptr<ByteStream> stream) {
    if (!stream->readExactly(8, 10000)) return;
    auto link = std::make_shared<PeerLink>(stream, agentToController, controllerToAgent);
    link->start();
    auto hello = link->next(10000);
    if (!hello || hello->kind != Msg::hello) return;
    std::function<void()> step;
    {
        std::lock_guard<std::mutex> guard(mu_);
        step = beforeWelcome_;
    }
    if (step) step();
    {
        // Counted before the welcome goes out: the viewer may answer its caller on the welcome
        // alone, and a test that then counts connections must see this one.
        std::lock_guard<std::mutex> guard(mu_);
        ++connects_;
    }
    link->send(Msg::welcome, JSON::encode(welcome_));
    {
        std::lock_guard<std::mutex> guard(mu_);
        if (link_) link_->close();
        link_ = link;
        hello_ = JSON::parse(hello->body).value_or(JSON::Value());
    }
    cv_.notify_all();
}

std::shared_ptr<PeerLink> ForeignHost::waitLink(int64_t timeoutMs) {
    std::unique_lock<std::mutex> guard(mu_);
    cv_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return link_ != nullptr; });
    return link_;
}

JSON::Value ForeignHost::hello() {
    std::lock_guard<std::mutex> guard(mu_);
    return hello_;
}

int64_t ForeignHost::connects() {
    std::lock_guard<std::mutex> guard(mu_);
    return connects_;
}

void ForeignHost::beforeWelcome(std::function<void()> step) {
    std::lock_guard<std::mutex> guard(mu_);
    beforeWelcome_ = std::move(step);
}

bool ForeignHost::send(uint8_t kind, ByteView body) {
    auto link = waitLink(0);
    return link && link->send(kind, body);
}

bool ForeignHost::sendJSON(uint8_t kind, const JSON::Value& body) { return send(kind, JSON::encode(body)); }

std::optional<Link::Message> ForeignHost::next(int64_t timeoutMs) {
    auto link = waitLink(timeoutMs);
    if (!link) return std::nullopt;
    return link->next(timeoutMs);
}

std::optional<Link::Message> ForeignHost::nextOf(uint8_t kind, int64_t timeoutMs) {
    const int64_t due = Clock::ms() + timeoutMs;
    for (;;) {
        const int64_t left = due - Clock::ms();
        if (left <= 0) return std::nullopt;
        auto m = next(left);
        if (!m) return std::nullopt;
        if (m->kind == kind) return m;
    }
}

}  // namespace qxvell::test
