#include "tests/lab/NetLab.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "tests/lab/NetSpec.h"

namespace qxvell::lab {

std::string NetLab::wirePath() { return QXVELL_NETWIRE_PATH; }

std::optional<std::string> NetLab::unavailable() { return labUnavailable(true, false); }

std::optional<NetLab> NetLab::create(std::string_view spec, std::string* error) {
    std::string why;
    if (!parseNetSpec(spec, &why)) {
        if (error) *error = "bad spec: " + why;
        return std::nullopt;
    }
    sweepStaleNamespaces();
    NetLab lab;
    auto a = lab.namespaces_.add("a", error);
    if (!a) return std::nullopt;
    auto b = lab.namespaces_.add("b", error);
    if (!b) return std::nullopt;
    lab.nsA_ = *a;
    lab.nsB_ = *b;
    // The wire watches its stdin instead of a parent-death signal: it ends when this process
    // ends, whichever thread made the lab.
    lab.wire_ = spawn("", {wirePath(), *a, *b, std::string(spec)}, false);
    if (!lab.wire_) {
        if (error) *error = "cannot start " + wirePath();
        return std::nullopt;
    }
    auto line = lab.wire_->readLine(10000);
    if (!line || *line != "ready") {
        if (error) *error = "the wire did not come up: " + line.value_or("(no answer)") + lab.wire_->readAll(200);
        return std::nullopt;
    }
    return lab;
}

NetLab::~NetLab() {
    if (wire_) {
        wire_->closeInput();
        wire_->stop(SIGTERM, 2000);
        wire_.reset();
    }
    namespaces_.clear();
}

bool NetLab::callIn(End end, const std::function<void()>& fn) const { return lab::callIn(ns(end), fn); }

int NetLab::socketIn(End end, int type, int protocol) const {
    int fd = -1;
    callIn(end, [&] { fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol); });
    return fd;
}

RunResult NetLab::runIn(End end, const std::vector<std::string>& argv, int timeoutMs, std::string_view input) const {
    return run(ns(end), argv, timeoutMs, input);
}

std::optional<Process> NetLab::spawnIn(End end, const std::vector<std::string>& argv) const {
    return spawn(ns(end), argv);
}

std::optional<WireStats> NetLab::wireStats() {
    if (!wire_ || !wire_->write("stats\n")) return std::nullopt;
    auto line = wire_->readLine(5000);
    if (!line) return std::nullopt;
    WireStats s;
    const char* text = line->c_str();
    for (auto [name, c] : {std::pair{"a2b", &s.a2b}, std::pair{"b2a", &s.b2a}}) {
        unsigned long long v[6];
        long long late[2];
        int used = 0;
        std::string format = std::string(" ") + name +
                             " in=%llu lost=%llu qdrop=%llu overflow=%llu out=%llu wdrop=%llu lateavg=%lld latemax=%lld%n";
        if (std::sscanf(text, format.c_str(), &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &late[0], &late[1], &used) != 8) {
            return std::nullopt;
        }
        *c = {v[0], v[1], v[2], v[3], v[4], v[5], late[0], late[1]};
        text += used;
    }
    return s;
}

}  // namespace qxvell::lab
