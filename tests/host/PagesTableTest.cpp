// The pages' table (docs/pages.md) against the program's sources: every route the router answers
// (debug routes aside) and every event the program sends has a row that names the page using it
// or says why none does.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qxvell {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The quoted text starting at `at` (just after the opening quote), or "" when it does not close.
std::string quoted(const std::string& text, size_t at) {
    const size_t end = text.find('"', at);
    return end == std::string::npos ? "" : text.substr(at, end - at);
}

// The routes of the router's table: each `path == "/api/…"` and prefix `starts_with("/api/…")`.
std::set<std::string> routesIn(const std::string& source) {
    std::set<std::string> routes;
    for (const std::string mark : {"path == \"", "starts_with(\""}) {
        for (size_t at = source.find(mark); at != std::string::npos; at = source.find(mark, at + 1)) {
            const std::string route = quoted(source, at + mark.size());
            if (route.rfind("/api/", 0) == 0 && route.rfind("/api/debug", 0) != 0) routes.insert(route);
        }
    }
    return routes;
}

// The names of the events sent: the first quoted argument of emit(…) and emitEvent(…), the
// second of emitToWindow(window, …).
void eventsIn(const std::string& source, std::set<std::string>& events) {
    for (const std::string call : {"emit(", "emitEvent(", "emitToWindow("}) {
        for (size_t at = source.find(call); at != std::string::npos; at = source.find(call, at + 1)) {
            if (at > 0 && (std::isalnum(static_cast<unsigned char>(source[at - 1])) || source[at - 1] == '_')) continue;
            size_t p = at + call.size();
            if (call == "emitToWindow(") {
                const size_t comma = source.find(',', p);
                if (comma == std::string::npos) continue;
                p = comma + 1;
            }
            while (p < source.size() && std::isspace(static_cast<unsigned char>(source[p]))) ++p;
            if (p >= source.size() || source[p] != '"') continue;
            const std::string name = quoted(source, p + 1);
            if (!name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos)
                events.insert(name);
        }
    }
}

// The table's rows: first cell's backticked name to whether the row says who uses it or why not.
std::map<std::string, bool> rowsOf(const std::string& doc) {
    std::map<std::string, bool> rows;
    std::istringstream lines(doc);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("| `", 0) != 0) continue;
        std::vector<std::string> cells;
        std::string cell;
        std::istringstream parts(line.substr(1));
        while (std::getline(parts, cell, '|')) {
            cell.erase(0, cell.find_first_not_of(' '));
            cell.erase(cell.find_last_not_of(' ') + 1);
            cells.push_back(cell);
        }
        if (cells.size() < 3 || cells[0].size() < 3 || cells[0].back() != '`') continue;
        rows[cells[0].substr(1, cells[0].size() - 2)] = !cells[1].empty() || !cells[2].empty();
    }
    return rows;
}

TEST(PagesTableTest, EveryRouteAndEventHasARowThatSaysWhoUsesItOrWhyNot) {
    const fs::path root = QXVELL_SOURCE_DIR;
    std::set<std::string> routes;
    for (const char* file : {"QXVellCore/host/Router.cpp", "QXVellCore/host/RouterSettings.cpp", "QXVellCore/host/RouterTools.cpp"}) {
        const auto found = routesIn(readText(root / file));
        routes.insert(found.begin(), found.end());
    }
    // The router's table is where the routes are: finding few means the sources moved.
    ASSERT_GT(routes.size(), 50u);
    std::set<std::string> events;
    for (const char* folder : {"QXVellCore", "QXVell"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const auto ext = entry.path().extension();
            if (entry.is_regular_file() && (ext == ".cpp" || ext == ".h")) eventsIn(readText(entry.path()), events);
        }
    }
    ASSERT_GT(events.size(), 20u);
    for (const char* known : {"agent-sessions", "quit-request", "app-lock", "settings", "ui-relay"}) EXPECT_TRUE(events.count(known)) << known;

    const auto rows = rowsOf(readText(root / "docs" / "pages.md"));
    for (const auto& route : routes) {
        const auto row = rows.find(route);
        EXPECT_TRUE(row != rows.end() && row->second) << "route " << route << " has no row in docs/pages.md";
    }
    for (const auto& event : events) {
        const auto row = rows.find(event);
        EXPECT_TRUE(row != rows.end() && row->second) << "event " << event << " has no row in docs/pages.md";
    }
}

TEST(PagesTableTest, TheReadersFindWhatTheSourcesSay) {
    EXPECT_EQ(routesIn(R"(if (path == "/api/a") x; if (r.path == "/api/b/c") y; if (path.starts_with("/api/f/")) z;
                          if (path == "/api/debug/v") w; if (path == "/other") v;)"),
              (std::set<std::string>{"/api/a", "/api/b/c", "/api/f/"}));
    std::set<std::string> events;
    eventsIn(R"(host.emit("one", x); platform->emitToWindow("main", "two", y); emit(name, z); remit("no", 1);
                emitEvent( "three" ); hooks.emit("Not-an-event"))",
             events);
    EXPECT_EQ(events, (std::set<std::string>{"one", "two", "three"}));
    const auto rows = rowsOf("| route or event | used by | why not |\n|---|---|---|\n| `/api/a` | ui/a.js | |\n| `b` | | because |\n| `c` | | |\n");
    EXPECT_EQ(rows, (std::map<std::string, bool>{{"/api/a", true}, {"b", true}, {"c", false}}));
}

}  // namespace
}  // namespace qxvell
