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

}  // namespace
