#pragma once
// A host of another make at the far end of a viewer's session link: it answers the viewer's hello
// with a scripted welcome (capabilities, "operator", "pad", ...) and sends any kind on demand, for
// features this program's own host never offers. It reaches a real session through the viewer's
// connect seam of developer builds: each connect gets a fresh loopback TCP link, or the
// reliable-UDP connection the test gives it.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QXVellCore/foundation/ByteStream.h"
#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/viewer/Viewer.h"
#include "support/PeerLink.h"

namespace qxvell::test {

class ForeignHost {
public:
    explicit ForeignHost(JSON::Value welcome);
    ~ForeignHost();
    ForeignHost(const ForeignHost&) = delete;
    ForeignHost& operator=(const ForeignHost&) = delete;

    // Installs this host as the viewer's connect road; every connect gets a new link.
    void attach(Viewer& viewer);
    // The next connect runs over this pair of streams instead of a loopback TCP pair, with the
    // link kind `path` ("p2p" for a punched reliable-UDP connection).
    void useStreams(std::shared_ptr<ByteStream> viewerSide, std::shared_ptr<ByteStream> hostSide, std::string path);

    // The link of the latest connect once its hello came and the welcome went out.
    std::shared_ptr<PeerLink> waitLink(int64_t timeoutMs);
    // The viewer's hello of the latest connect.
    JSON::Value hello();
    bool send(uint8_t kind, ByteView body);
    bool sendJSON(uint8_t kind, const JSON::Value& body);
    // The next message of the viewer on the latest link (waiting for a link first), kind 28 aside.
    std::optional<Link::Message> next(int64_t timeoutMs);
    // The next message of that kind, skipping the others (pings and the like).
    std::optional<Link::Message> nextOf(uint8_t kind, int64_t timeoutMs);
    int64_t connects();
    // Runs on the host's thread after the viewer's hello and before the welcome goes out.
    void beforeWelcome(std::function<void()> step);

    const Bytes controllerToAgent;
    const Bytes agentToController;

private:
    std::optional<Viewer::TestRoad> road();
    void serve(std::shared_ptr<ByteStream> stream);

    const JSON::Value welcome_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::shared_ptr<PeerLink> link_;  // under mu_
    JSON::Value hello_;               // under mu_
    int64_t connects_ = 0;            // under mu_
    std::function<void()> beforeWelcome_;  // under mu_
    std::shared_ptr<ByteStream> nextViewer_, nextHost_;
    std::string nextPath_;
    std::mutex serverMu_;  // two sessions of one viewer may dial at once
    NamedThread server_;   // under serverMu_
};

}  // namespace qxvell::test
