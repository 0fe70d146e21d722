#include "QXVell/input/PowerSupply.h"

#include <filesystem>
#include <fstream>

namespace qxvell::PowerSupply {

namespace {

namespace fs = std::filesystem;

std::string firstLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
}

}  // namespace

bool onACPower(const std::string& root) {
    std::error_code ec;
    int own = 0;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path supply = it->path();
        if (firstLine(supply / "scope") == "Device") continue;
        ++own;
        if (firstLine(supply / "type") == "Mains" && firstLine(supply / "online") == "1") return true;
    }
    return own == 0;
}

}  // namespace qxvell::PowerSupply
