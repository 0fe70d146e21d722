#pragma once
// qxvell-services on the public side of a NAT lab and two program instances behind its routers,
// each in a process of its own (qxvell-lab-device): the one behind natA views, the one behind
// natB hosts. Both sign in through the admin's approval of their QR codes and come online; then
// `connect` opens sessions from A to B and says which road each took and how long it took.
//
// Everything the services and both devices write (their logs) is read as it comes, so that no
// pipe fills up and stops a writer, and kept in `transcript()`, each line under its writer's name,
// for a test to show when it failed.
//
// Shared by the services' lab tests and the connect benchmark; header-only over qxvell_lab.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/lab/NatLab.h"

namespace qxvell::lab {

class LabServices {
public:
    struct Road {
        std::string path;   // "p2p", "relay" or "fail"
        long ms = 0;        // from the connect request to the host's welcome
        long answerMs = 0;  // ... to the service's answer
        long punchMs = -1;  // ... to the end of the direct attempt; -1 without one
        std::string why;    // why the direct attempt failed, or the road did
    };

    // `configExtra` goes into the services' configuration file after the lab's own lines. When
    // it fails, `error` ends with what the processes wrote. With a `name` the services are known
    // by it (public_host, the certificate, the devices' address), and every process of the lab
    // reads a hosts file of its own that gives it the services' address.
    static std::optional<LabServices> start(NatLab::Config nat, const std::string& configExtra, const std::string& servicesExe,
                                            const std::string& deviceExe, std::string& error, const std::string& name = "") {
        LabServices s;
        s.p_ = std::make_unique<Parts>();
        if (s.bringUp(nat, configExtra, servicesExe, deviceExe, error, name)) return s;
        error += "\n--- the lab's logs ---\n" + s.transcript();
        return std::nullopt;
    }

    LabServices(LabServices&&) noexcept = default;
    ~LabServices() {
        if (!p_) return;
        p_->readers.clear();  // joined before the processes they read go
        for (auto& d : p_->devices) {
            if (d) d->stop(SIGTERM, 5000);
        }
        if (p_->daemon) p_->daemon->stop(SIGTERM, 5000);
        p_->daemon.reset();
        p_->lab.reset();
        if (!p_->dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(p_->dir, ec);
        }
    }

    // `count` sessions from the device behind natA to the one behind natB, one after another,
    // each punching for `punchMs` (negative: as long as a viewer does).
    std::vector<Road> connect(int count, std::string& error, int64_t punchMs = -1) {
        std::vector<Road> roads;
        auto& viewer = *p_->devices[0];
        viewer.write("connect " + p_->ids[1] + " " + std::to_string(count) + " " + std::to_string(punchMs) + "\n");
        for (;;) {
            const auto line = viewer.readLine(120000);
            if (!line) {
                error = "the viewer stopped answering";
                return roads;
            }
            p_->note(kWriters[1], *line);
            if (*line == "done") return roads;
            if (line->rfind("road ", 0) != 0) continue;
            std::istringstream words(line->substr(5));
            Road road;
            words >> road.path >> road.ms >> road.answerMs >> road.punchMs;
            std::getline(words >> std::ws, road.why);
            roads.push_back(road);
        }
    }

    const std::string& startLine() const { return p_->started; }
    RunResult admin(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {p_->servicesExe, "--config", p_->config, "admin"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run("", argv, 30000);
    }

    // Every line the services and the devices wrote so far, as "writer: line".
    std::string transcript() const {
        std::lock_guard<std::mutex> guard(p_->lock);
        return p_->transcript;
    }

private:
    static constexpr const char* kWriters[3] = {"services", "viewer", "host"};

    // What outlives a move of the LabServices: the processes, and the threads that read them.
    struct Parts {
        std::string dir;
        std::string servicesExe;
        std::string config;
        std::string ca;
        std::string started;
        std::optional<NatLab> lab;
        std::optional<Process> daemon;
        std::optional<Process> devices[2];
        std::string ids[2];
        mutable std::mutex lock;
        std::string transcript;  // under lock
        std::vector<std::jthread> readers;

        void note(const char* writer, const std::string& line) {
            std::lock_guard<std::mutex> guard(lock);
            transcript += std::string(writer) + ": " + line + "\n";
        }
        // Reads `process` on a thread of its own from now until its output ends or the readers stop.
        void follow(std::optional<Process>& process, const char* writer) {
            readers.emplace_back([this, &process, writer](std::stop_token stop) {
                while (!stop.stop_requested() && process->outputOpen()) {
                    if (const auto line = process->readLine(200)) note(writer, *line);
                }
            });
        }
    };

    LabServices() = default;

    bool bringUp(NatLab::Config nat, const std::string& configExtra, const std::string& servicesExe,
                 const std::string& deviceExe, std::string& error, const std::string& name) {
        char folder[] = "/tmp/qxvell-labsvc-XXXXXX";
        if (!::mkdtemp(folder)) {
            error = "no temporary folder";
            return false;
        }
        p_->dir = folder;
        p_->servicesExe = servicesExe;
        auto lab = NatLab::create(nat, &error);
        if (!lab) return false;
        p_->lab.emplace(std::move(*lab));
        const std::string server = name.empty() ? NatLab::server1 : name;
        std::string hosts;
        if (!name.empty()) {
            hosts = p_->dir + "/hosts";
            if (FILE* f = std::fopen(hosts.c_str(), "w")) {
                std::fprintf(f, "127.0.0.1 localhost\n%s %s\n", NatLab::server1, name.c_str());
                std::fclose(f);
            }
        }
        const auto made = run("", {deviceExe, "--certificate", p_->dir, server}, 30000);
        std::istringstream files(made.output);
        std::string cert, key;
        files >> p_->ca >> cert >> key;
        if (made.status != 0 || key.empty()) {
            error = "no certificate: " + made.output;
            return false;
        }
        p_->config = p_->dir + "/qxvell-services.conf";
        if (FILE* f = std::fopen(p_->config.c_str(), "w")) {
            std::fprintf(f, "listen = public\npublic_host = %s\ncertificate = %s\nprivate_key = %s\nstore = %s/store/accounts.json\n%s\n",
                         server.c_str(), cert.c_str(), key.c_str(), p_->dir.c_str(), configExtra.c_str());
            std::fclose(f);
        }
        p_->daemon = p_->lab->spawnIn(NatLab::Node::pub, {servicesExe, "--config", p_->config}, hosts);
        if (!p_->daemon) {
            error = "the services did not start";
            return false;
        }
        for (auto line = p_->daemon->readLine(60000); line; line = p_->daemon->readLine(60000)) {
            p_->started += *line + "\n";
            p_->note(kWriters[0], *line);
            if (line->find("account API at https://") != std::string::npos) break;
        }
        p_->follow(p_->daemon, kWriters[0]);
        if (p_->started.find("account API at https://") == std::string::npos) {
            error = "the services said: " + p_->started;
            return false;
        }
        const auto user = admin({"create-user", "Ann", "ann@example.com"});
        if (user.status != 0) {
            error = "no user: " + user.output;
            return false;
        }
        const std::string userId = user.output.substr(0, user.output.find('\n'));
        const std::string api = "https://" + server + ":8690";
        for (int i = 0; i < 2; ++i) {
            const auto node = i == 0 ? NatLab::Node::hostA : NatLab::Node::hostB;
            std::vector<std::string> argv = {deviceExe, "--api", api, "--ca", p_->ca, "--data", p_->dir + "/device" + std::to_string(i),
                                             "--machine", std::string(32, i == 0 ? 'a' : 'b')};
            if (i == 1) argv.push_back("--host");
            p_->devices[i] = p_->lab->spawnIn(node, argv, hosts);
            if (!p_->devices[i]) {
                error = "a device did not start";
                return false;
            }
            const auto id = expect(i, "id ", 60000);
            const auto qr = expect(i, "qr ", 60000);
            if (!id || !qr) {
                error = "device " + std::to_string(i) + " did not ask to sign in";
                return false;
            }
            p_->ids[i] = *id;
            const auto approved = admin({"approve", *qr, userId});
            if (approved.status != 0) {
                error = "not approved: " + approved.output;
                return false;
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (!expect(i, "online", 120000)) {
                error = "device " + std::to_string(i) + " did not come online";
                return false;
            }
        }
        // The host only writes its log from here on; the viewer is read by `connect`.
        p_->follow(p_->devices[1], kWriters[2]);
        return true;
    }

    // The rest of the first line from device i that starts with `prefix`.
    std::optional<std::string> expect(int i, const std::string& prefix, int timeoutMs) {
        auto& device = *p_->devices[i];
        for (auto line = device.readLine(timeoutMs); line; line = device.readLine(timeoutMs)) {
            p_->note(kWriters[i + 1], *line);
            if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
            if (line->rfind("error ", 0) == 0) return std::nullopt;
        }
        return std::nullopt;
    }

    std::unique_ptr<Parts> p_;
};

}  // namespace qxvell::lab
