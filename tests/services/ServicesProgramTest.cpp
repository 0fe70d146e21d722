// The qxvell-services program: its help text and a run against a store of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

TEST(ServicesProgramTest, HelpDocumentsItsPortsAndStore) {
    const std::string help = run(std::string(QXVELL_SERVICES_EXE) + " --help");
    for (const char* part : {"--port", "127.0.0.1", "--store", "0600", "--admin", "QXVELL_API", "--rv-port", "--relay-port",
                              "--probe-port", "--alt-port", "--punch-port", "--rv-host", "--config", "admin create-user",
                              "admin approve", "admin devices", "admin kick", "\"apiBase\"", "\"apiCaFile\""}) {
        EXPECT_NE(help.find(part), std::string::npos) << part;
    }
    EXPECT_NE(run(std::string(QXVELL_SERVICES_EXE) + " --bogus 2>&1").find("bad option"), std::string::npos);
}

// With every port left to the system it starts the account API and the rendezvous service side by
// side, and ends on SIGTERM, sent once it has said it is up (a starved machine may take many
// seconds to start a sanitized program, so the signal waits for the line, with a hang guard).
TEST(ServicesProgramTest, RunsTheAccountApiAndTheRendezvousService) {
    const std::string out = run("d=$(mktemp -d); " + std::string(QXVELL_SERVICES_EXE) +
                                " --port 0 --rv-port 0 --relay-port 0 --probe-port 0 --alt-port 0 --alt-port 0 --punch-port off"
                                " --store \"$d/accounts.json\" >\"$d/out\" 2>&1 & pid=$!;"
                                " for i in $(seq 1200); do grep -q 'rendezvous on port' \"$d/out\" 2>/dev/null && break;"
                                " sleep 0.1; done; kill -TERM $pid; wait $pid; s=$?; cat \"$d/out\"; echo \"exit $s\"; rm -rf \"$d\"");
    EXPECT_NE(out.find("account API at http://127.0.0.1:"), std::string::npos) << out;
    EXPECT_NE(out.find("; rendezvous on port "), std::string::npos) << out;
    EXPECT_NE(out.find("punch-assist off; e-mail sign-in off (no mail delivery)"), std::string::npos) << out;
    EXPECT_NE(out.find("exit 0"), std::string::npos) << out;
}

// From a configuration file, with the admin commands of the same program against it.
TEST(ServicesProgramTest, RunsFromItsConfigurationFileAndTakesAdminCommands) {
    const std::string exe = QXVELL_SERVICES_EXE;
    const std::string out = run(
        "d=$(mktemp -d) && printf '%s\\n' 'http_port = 0' 'rendezvous_port = 0' 'relay_port = 0' 'probe_port = 0'"
        " 'alt_ports = 0, 0' 'punch_ports = 0, 0, 0, 0' 'net = relay' \"store = $d/accounts.json\" > \"$d/services.conf\" && "
        "(" + exe + " --config \"$d/services.conf\" > \"$d/out\" 2>&1 & echo $! > \"$d/pid\") && "
        "for i in $(seq 300); do [ -S \"$d/admin.sock\" ] && break; sleep 0.1; done; "
        "echo \"user $(" + exe + " --config \"$d/services.conf\" admin create-user Ann ann@example.com 800)\"; " +
        exe + " --config \"$d/services.conf\" admin devices; echo \"devices $?\"; " +
        exe + " --config \"$d/services.conf\" admin kick 0123456789abcdef0123456789abcdef 2>&1; echo \"kick $?\"; " +
        exe + " --config \"$d/services.conf\" admin approve nothing 2>&1; echo \"approve $?\"; "
        "kill -TERM $(cat \"$d/pid\"); for i in $(seq 300); do kill -0 $(cat \"$d/pid\") 2>/dev/null || break; sleep 0.1; done; "
        "cat \"$d/out\"; [ -S \"$d/admin.sock\" ] && echo 'socket left'; "
        "stat -c 'store %a' \"$d/accounts.json\"; rm -rf \"$d\"");
    EXPECT_NE(out.find("user 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("devices 0"), std::string::npos) << out;
    EXPECT_NE(out.find("kick failed: no_such_device"), std::string::npos) << out;
    EXPECT_NE(out.find("kick 1"), std::string::npos) << out;
    EXPECT_NE(out.find("bad admin command"), std::string::npos) << out;
    EXPECT_NE(out.find("; admin socket "), std::string::npos) << out;
    EXPECT_EQ(out.find("socket left"), std::string::npos) << out;
    EXPECT_NE(out.find("store 600"), std::string::npos) << out;

    const std::string refused = run("d=$(mktemp -d) && printf 'listen = public\\n' > \"$d/c.conf\" && " + exe +
                                    " --config \"$d/c.conf\" 2>&1; echo \"exit $?\"; rm -rf \"$d\"");
    EXPECT_NE(refused.find("listen = public needs certificate and private_key"), std::string::npos) << refused;
    EXPECT_NE(refused.find("exit 2"), std::string::npos) << refused;
    // Public without the address devices reach it by: it would hand them 127.0.0.1.
    const std::string unreachable = run(exe + " --public --cert /c.pem --key /k.pem 2>&1; echo \"exit $?\"");
    EXPECT_NE(unreachable.find("a public service needs the address devices reach it by: --rv-host NAME"), std::string::npos)
        << unreachable;
    EXPECT_NE(unreachable.find("exit 2"), std::string::npos) << unreachable;
    const std::string open = run(exe + " --admin --public --rv-host vell.example.org --cert /c.pem --key /k.pem 2>&1; echo \"exit $?\"");
    EXPECT_NE(open.find("--admin is for local testing"), std::string::npos) << open;
    EXPECT_NE(open.find("exit 2"), std::string::npos) << open;
}

}  // namespace
