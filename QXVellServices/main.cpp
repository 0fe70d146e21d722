// qxvell-services: the account web API and the rendezvous service of QXVell for a user who hosts
// their own.
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "QXVellCore/foundation/FileIO.h"
#include "QXVellServices/Services.h"

namespace {

namespace fs = std::filesystem;
using namespace qxvell;

const char* const kHelp = R"(Usage: qxvell-services [options]

The QXVell account web API: report-in, sign-in (QR, app code, e-mail code), access
passwords and guest grants, device rename and removal; and the rendezvous service: the
devices' sealed control connections, connect requests between them, UDP probe ports and
the relay.

Options:
  --port N             Port of the account API (default 8690; 0 = any free port). Plain http
                       listens on 127.0.0.1 only: the program sends its device token over plain
                       http to a loopback address and nowhere else.
  --cert FILE          Serve https with this PEM certificate chain ...
  --key FILE           ... and this PEM private key.
  --public             Listen on every address instead of 127.0.0.1 (https only), so that other
                       machines can sign in: QXVELL_API=https://<this host>:8690 there.
  --store PATH         The account store, a JSON file kept owner-only (0600) and replaced
                       atomically on every change (default:
                       $XDG_DATA_HOME/qxvell-services/accounts.json, else
                       ~/.local/share/qxvell-services/accounts.json). It holds users, devices,
                       the digests of device tokens and access passwords, and the per-account
                       pair-key secrets.
  --rendezvous H:P     A rendezvous address handed out with every report-in (repeatable;
                       default: this service's own, --rv-host:--rv-port).
  --rv-port N          TCP port of the rendezvous control connections and relay attach
                       (default 8691; 0 = any free port).
  --relay-port N       TCP port of the granted relay (default 8692).
  --probe-port N       UDP port of the egress registration (default 8693).
  --alt-port N         UDP port of NAT probes (repeatable; default 8694 and 8695).
  --rv-host NAME       How devices reach this machine, in the addresses handed to them
                       (default 127.0.0.1; with --public, this machine's public name).
  --rv-host6 ADDR      Its IPv6 address for the IPv6 probe and relay (default ::1; "" = none).
  --ticket-seconds N   Lifetime of a rendezvous ticket (default 86400).
  --plan-kbps N        Relay rate limit reported to devices (default 0, none).
  --admin              Enable the admin routes under /standin/ (create users, sign devices in,
                       approve QR sign-ins, issue app codes, read e-mail codes, switch answer
                       modes). Anyone who can reach the port can use them: local testing only.
  --help               This text.

Point the program at it (developer builds): QXVELL_API=http://127.0.0.1:8690
)";

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

fs::path defaultStore() {
    const std::string xdg = env("XDG_DATA_HOME");
    const std::string home = env("HOME");
    const fs::path base = !xdg.empty() && fs::path(xdg).is_absolute() ? fs::path(xdg)
                          : !home.empty()                             ? fs::path(home) / ".local" / "share"
                                                                      : fs::temp_directory_path();
    return base / "qxvell-services" / "accounts.json";
}

bool number(const std::string& text, int64_t low, int64_t high, int64_t& out) {
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::stoll(text);
    return out >= low && out <= high;
}

}  // namespace

int main(int argc, char** argv) {
    services::Services::Options options;
    options.apiPort = 8690;
    options.account.storePath = defaultStore();
    options.rendezvous.port = 8691;
    options.rendezvous.relayPort = 8692;
    options.rendezvous.probePort = 8693;
    options.rendezvous.altPorts = {};
    const auto port = [&](int& i, int& out) {
        int64_t v = 0;
        if (i + 1 >= argc || !number(argv[i + 1], 0, 65535, v)) return false;
        out = int(v);
        ++i;
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        int64_t value = 0;
        if (arg == "--help" || arg == "-h") {
            std::cout << kHelp;
            return 0;
        } else if (arg == "--admin") {
            options.account.admin = true;
        } else if (arg == "--port" && hasValue && number(argv[i + 1], 0, 65535, value)) {
            options.apiPort = int(value);
            ++i;
        } else if (arg == "--cert" && hasValue) {
            options.certificateFile = argv[++i];
        } else if (arg == "--key" && hasValue) {
            options.keyFile = argv[++i];
        } else if (arg == "--public") {
            options.everyAddress = true;
        } else if (arg == "--store" && hasValue) {
            options.account.storePath = argv[++i];
        } else if (arg == "--rendezvous" && hasValue) {
            options.account.rendezvousHosts.push_back(argv[++i]);
        } else if (arg == "--rv-port" && port(i, options.rendezvous.port)) {
        } else if (arg == "--relay-port" && port(i, options.rendezvous.relayPort)) {
        } else if (arg == "--probe-port" && port(i, options.rendezvous.probePort)) {
        } else if (arg == "--alt-port" && port(i, options.rendezvous.altPorts.emplace_back())) {
        } else if (arg == "--rv-host" && hasValue) {
            options.rendezvous.host = argv[++i];
        } else if (arg == "--rv-host6" && hasValue) {
            options.rendezvous.host6 = argv[++i];
        } else if (arg == "--ticket-seconds" && hasValue && number(argv[i + 1], 0, 315360000, value)) {
            options.account.ticketSeconds = value;
            ++i;
        } else if (arg == "--plan-kbps" && hasValue && number(argv[i + 1], 0, 100000000, value)) {
            options.account.planKbps = value;
            ++i;
        } else {
            std::cerr << "qxvell-services: bad option " << arg << " (see --help)\n";
            return 2;
        }
    }

    if (options.rendezvous.altPorts.empty()) options.rendezvous.altPorts = {8694, 8695};

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    FileIO::makeDirectories(options.account.storePath.parent_path(), FileIO::kPrivateFolder);
    services::Services services(options);
    if (options.everyAddress && options.certificateFile.empty()) {
        std::cerr << "qxvell-services: --public needs --cert and --key (device tokens must not cross a network in the clear)\n";
        return 2;
    }
    if (!services.start()) {
        std::cerr << "qxvell-services: cannot read the store " << options.account.storePath
                  << ", use the certificate, or listen on port " << options.apiPort << " or the rendezvous ports\n";
        return 1;
    }
    std::cout << "qxvell-services: account API at " << services.apiBase() << ", store "
              << options.account.storePath.string() << (options.account.admin ? ", admin routes on" : "")
              << "; rendezvous on port " << services.rendezvous().port() << ", relay " << services.rendezvous().relayPort()
              << ", UDP probes " << services.rendezvous().probePort() << std::endl;
    int signal = 0;
    sigwait(&stopSignals, &signal);
    services.stop();
    return 0;
}
