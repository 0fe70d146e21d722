// qxvell-services: the account web API and the rendezvous service of QXVell for a user who hosts
// their own.
#include <pthread.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "QXVellCore/foundation/FileIO.h"
#include "QXVellServices/AdminSocket.h"
#include "QXVellServices/Services.h"
#include "QXVellServices/ServicesConfig.h"

namespace {

namespace fs = std::filesystem;
using namespace qxvell;

const char* const kHelp = R"(Usage: qxvell-services [--config FILE] [options]
       qxvell-services [--config FILE | --admin-socket PATH] admin COMMAND ...

The QXVell account web API: report-in, sign-in (QR, app code; e-mail code only where codes
can be read, see below), access passwords and guest grants, device rename and removal; and
the rendezvous service: the devices' sealed control connections, connect requests between
them, UDP probe ports and the relay.

Options (a later one overrides the configuration file):
  --config FILE        Read the settings from FILE (see qxvell-services.conf for every key).
  --port N             Port of the account API (default 8690; 0 = any free port). Plain http
                       listens on 127.0.0.1 only: the program sends its device token over plain
                       http to a loopback address and nowhere else.
  --cert FILE          Serve https with this PEM certificate chain ...
  --key FILE           ... and this PEM private key.
  --public             Listen on every address instead of 127.0.0.1 (https only), so that other
                       machines can sign in. Needs the name devices reach this machine by:
                       --rv-host NAME or public_host in the configuration; a loopback name is
                       refused.
  --store PATH         The account store, a JSON file kept owner-only (0600) and replaced
                       atomically on every change (default:
                       $XDG_DATA_HOME/qxvell-services/accounts.json, else
                       ~/.local/share/qxvell-services/accounts.json). It holds users, devices,
                       the digests of device tokens and access passwords, and the per-account
                       pair-key secrets.
  --admin-socket PATH  The admin command socket (default: admin.sock beside the store).
  --rendezvous H:P     A rendezvous address handed out with every report-in (repeatable;
                       default: this service's own, --rv-host:--rv-port).
  --rv-port N          TCP port of the rendezvous control connections and relay attach
                       (default 8691; 0 = any free port).
  --relay-port N       TCP port of the granted relay (default 8692).
  --probe-port N       UDP port of the egress registration (default 8693).
  --alt-port N         UDP port of NAT probes (repeatable; default 8694 and 8695).
  --punch-port N       UDP port of a punch-assist probe (give it four times; default 8696 to
                       8699; "--punch-port off" runs none, and connections through symmetric
                       routers then take the relay).
  --rv-host NAME       How devices reach this machine, in the addresses handed to them: its
                       public name or IPv4 address (default 127.0.0.1, which only serves this
                       machine; with --public it must be given here or as public_host).
  --rv-host6 ADDR      Its IPv6 address for the IPv6 probe and relay (default ::1, none with
                       --public; "" = none).
  --ticket-seconds N   Lifetime of a rendezvous ticket (default 86400).
  --plan-kbps N        Relay rate limit of accounts without a plan of their own (default 0, none).
  --admin              Enable the admin routes under /standin/ (create users, sign devices in,
                       approve QR sign-ins, issue app codes, read e-mail codes, switch answer
                       modes). Anyone who can reach the port can use them: local testing only,
                       refused together with --public or listen = public.
  --help               This text.

E-mail sign-in: this service sends no mail, so it answers the e-mail routes as a server
without them (HTTP 404) and the program offers the QR and app-code sign-ins only. With --admin
the codes are kept for the admin route /standin/email-code instead.

Admin commands (to the running daemon, through its owner-only admin socket):
  admin create-user NICKNAME EMAIL [PLAN_KBPS]   prints the new user's id
  admin approve SESSION USER                     approves a QR sign-in (the token or the QR text)
  admin devices                                  lists devices: id, user, online, signed in, name
  admin kick DEVICE                              signs a device out and closes its connection
  admin guesses                                  wrong app codes and access passwords in the last
                                                 ten minutes, the wait every try gets, and whether
                                                 a surge from many sources is on

Point the program at it: its setting "apiBase" = https://<--rv-host>:8690 (see README; a
certificate of your own authority goes in the setting "apiCaFile"). Developer builds also take
QXVELL_API=http://127.0.0.1:8690.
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

// `admin COMMAND ...`: one request to the running daemon, its answer on standard output.
int adminCommand(const fs::path& socket, const std::vector<std::string>& args) {
    using Obj = JSON::Value;
    const std::string cmd = args.empty() ? "" : args[0];
    Obj request;
    int64_t n = 0;
    if (cmd == "create-user" && (args.size() == 3 || (args.size() == 4 && number(args[3], 0, 100000000, n)))) {
        request = Obj::object({{"cmd", cmd}, {"nickname", args[1]}, {"email", args[2]}, {"plan_kbps", n}});
    } else if (cmd == "approve" && args.size() == 3 && number(args[2], 1, INT64_MAX / 2, n)) {
        request = Obj::object({{"cmd", cmd}, {"session", args[1]}, {"user", n}});
    } else if ((cmd == "devices" || cmd == "guesses") && args.size() == 1) {
        request = Obj::object({{"cmd", cmd}});
    } else if (cmd == "kick" && args.size() == 2) {
        request = Obj::object({{"cmd", cmd}, {"device", args[1]}});
    } else {
        std::cerr << "qxvell-services: bad admin command (see --help)\n";
        return 2;
    }
    const auto answer = services::AdminSocket::call(socket, request);
    if (!answer) {
        std::cerr << "qxvell-services: no answer at " << socket.string() << " (is the daemon running, and are you its user?)\n";
        return 1;
    }
    if (!JSON::bool_(*answer, "success", false)) {
        std::cerr << "qxvell-services: " << cmd << " failed: " << JSON::string(*answer, "error", "?") << "\n";
        return 1;
    }
    if (cmd == "create-user") {
        std::cout << JSON::int_(*answer, "id", 0) << "\n";
    } else if (cmd == "devices") {
        for (const auto& d : JSON::array(*answer, "devices").elements()) {
            std::cout << JSON::string(d, "id", "") << " user " << JSON::int_(d, "user", 0)
                      << (JSON::bool_(d, "online", false) ? " online" : " offline")
                      << (JSON::bool_(d, "signed_in", false) ? " signed-in" : " signed-out") << " last-seen "
                      << JSON::int_(d, "last_seen", 0) << " " << JSON::string(d, "name", "") << "\n";
        }
    } else if (cmd == "kick") {
        std::cout << (JSON::bool_(*answer, "was_online", false) ? "signed out and disconnected\n" : "signed out\n");
    } else if (cmd == "guesses") {
        for (const char* kind : {"app", "access"}) {
            const Obj pace = JSON::dict(*answer, kind).value_or(Obj::object());
            std::cout << kind << " failures " << JSON::int_(pace, "failures", 0) << " wait-ms "
                      << JSON::int_(pace, "delay_ms", 0) << (JSON::bool_(pace, "surging", false) ? " SURGE\n" : "\n");
        }
    } else {
        std::cout << "ok\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    services::ServicesConfig config = services::ServicesConfig::defaults();
    config.services.account.storePath = defaultStore();
    auto& options = config.services;
    bool altGiven = false;
    bool punchGiven = false;
    const auto port = [&](int& i, int& out) {
        int64_t v = 0;
        if (i + 1 >= argc || !number(argv[i + 1], 0, 65535, v)) return false;
        out = int(v);
        ++i;
        return true;
    };
    // A repeatable port option: the first one given replaces the default list.
    const auto listPort = [&](int& i, bool& given, std::vector<int>& ports) {
        if (!given) ports.clear();
        given = true;
        return port(i, ports.emplace_back());
    };
    const auto badOption = [](const std::string& arg) {
        std::cerr << "qxvell-services: bad option " << arg << " (see --help)\n";
        return 2;
    };
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        int64_t value = 0;
        if (arg == "--help" || arg == "-h") {
            std::cout << kHelp;
            return 0;
        } else if (arg == "admin") {
            break;
        } else if (arg == "--config" && hasValue) {
            std::string error;
            if (!config.load(argv[++i], error)) {
                std::cerr << "qxvell-services: " << argv[i] << ": " << error << "\n";
                return 2;
            }
        } else if (arg == "--admin") {
            options.account.admin = true;
            // The admin route is where codes can be read.
            options.account.emailSignIn = true;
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
            options.account.storePath = fs::absolute(argv[++i]);
        } else if (arg == "--admin-socket" && hasValue) {
            config.adminSocket = fs::absolute(argv[++i]);
        } else if (arg == "--rendezvous" && hasValue) {
            options.account.rendezvousHosts.push_back(argv[++i]);
        } else if (arg == "--rv-port" && port(i, options.rendezvous.port)) {
        } else if (arg == "--relay-port" && port(i, options.rendezvous.relayPort)) {
        } else if (arg == "--probe-port" && port(i, options.rendezvous.probePort)) {
        } else if (arg == "--alt-port" && hasValue) {
            if (!listPort(i, altGiven, options.rendezvous.altPorts)) return badOption(arg);
        } else if (arg == "--rv-host" && hasValue) {
            options.rendezvous.host = argv[++i];
        } else if (arg == "--rv-host6" && hasValue) {
            options.rendezvous.host6 = argv[++i];
            config.host6Given = true;
        } else if (arg == "--punch-port" && hasValue && std::string_view(argv[i + 1]) == "off") {
            options.rendezvous.punchPorts.clear();
            punchGiven = true;
            ++i;
        } else if (arg == "--punch-port" && hasValue) {
            if (!listPort(i, punchGiven, options.rendezvous.punchPorts)) return badOption(arg);
        } else if (arg == "--ticket-seconds" && hasValue && number(argv[i + 1], 0, 315360000, value)) {
            options.account.ticketSeconds = value;
            ++i;
        } else if (arg == "--plan-kbps" && hasValue && number(argv[i + 1], 0, 100000000, value)) {
            options.account.planKbps = value;
            ++i;
        } else {
            return badOption(arg);
        }
    }
    if (i < argc) return adminCommand(config.adminSocketPath(), std::vector<std::string>(argv + i + 1, argv + argc));

    config.settle();
    std::string error;
    if (!config.check(error)) {
        std::cerr << "qxvell-services: " << error << "\n";
        return 2;
    }
    if (options.account.admin && options.everyAddress) {
        // The admin routes check no one: they stay on this machine's loopback address.
        std::cerr << "qxvell-services: --admin is for local testing and cannot go with a public listener\n";
        return 2;
    }

    // Everything this daemon creates is its user's alone: the store, the admin socket.
    ::umask(077);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    FileIO::makeDirectories(options.account.storePath.parent_path(), FileIO::kPrivateFolder);
    services::Services services(options);
    if (!services.start()) {
        std::cerr << "qxvell-services: cannot read the store " << options.account.storePath
                  << ", use the certificate, or listen on port " << options.apiPort << " or the rendezvous ports\n";
        return 1;
    }
    services::AdminSocket admin(config.adminSocketPath(), [&services](const JSON::Value& request) { return services.admin(request); });
    if (!admin.start(error)) {
        std::cerr << "qxvell-services: admin socket: " << error << "\n";
        services.stop();
        return 1;
    }
    // The addresses devices are given, not the one this machine listens on.
    auto& rv = services.rendezvous();
    const std::string reached = options.everyAddress ? options.rendezvous.host : "127.0.0.1";
    std::string punch = "off";
    if (!rv.punchPorts().empty()) {
        punch.clear();
        for (int p : rv.punchPorts()) punch += (punch.empty() ? "" : ",") + std::to_string(p);
    }
    std::cout << "qxvell-services: account API at " << (services.http().tls() ? "https://" : "http://") << reached
              << ":" << services.apiPort() << ", store " << options.account.storePath.string()
              << (options.account.admin ? ", admin routes on" : "") << "; rendezvous on port " << rv.port()
              << " at " << options.rendezvous.host << ":" << rv.port() << ", relay " << rv.relayPort() << ", UDP probes "
              << rv.probePort() << ", punch-assist " << punch << "; e-mail sign-in "
              << (options.account.emailSignIn ? "codes kept for the admin" : "off (no mail delivery)") << "; admin socket "
              << config.adminSocketPath().string() << std::endl;
    int signal = 0;
    sigwait(&stopSignals, &signal);
    admin.stop();
    services.stop();
    return 0;
}
