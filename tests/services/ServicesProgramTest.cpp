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
                              "--probe-port", "--alt-port", "--rv-host"}) {
        EXPECT_NE(help.find(part), std::string::npos) << part;
    }
    EXPECT_NE(run(std::string(QXVELL_SERVICES_EXE) + " --bogus 2>&1").find("bad option"), std::string::npos);
}

// With every port left to the system it starts the account API and the rendezvous service side by
// side, and ends on SIGTERM (sent by timeout after two seconds).
TEST(ServicesProgramTest, RunsTheAccountApiAndTheRendezvousService) {
    const std::string out = run("d=$(mktemp -d) && timeout --preserve-status -s TERM 2 " + std::string(QXVELL_SERVICES_EXE) +
                                " --port 0 --rv-port 0 --relay-port 0 --probe-port 0 --alt-port 0 --alt-port 0"
                                " --store \"$d/accounts.json\"; echo \"exit $?\"; rm -rf \"$d\"");
    EXPECT_NE(out.find("account API at http://127.0.0.1:"), std::string::npos) << out;
    EXPECT_NE(out.find("; rendezvous on port "), std::string::npos) << out;
    EXPECT_NE(out.find("exit 0"), std::string::npos) << out;
}

}  // namespace
