#pragma once
// qxvell-services on the public side of a NAT lab and two program instances behind its routers,
// each in a process of its own (qxvell-lab-device): the one behind natA views, the one behind
// natB hosts. Both sign in through the admin's approval of their QR codes and come online; then
// `connect` opens sessions from A to B and says which road each took and how long it took.
//
// Shared by the services' lab tests and the connect benchmark; header-only over qxvell_lab.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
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

    // `configExtra` goes into the services' configuration file after the lab's own lines.
    static std::optional<LabServices> start(NatLab::Config nat, const std::string& configExtra, const std::string& servicesExe,
                                            const std::string& deviceExe, std::string& error) {
        LabServices s;
        char folder[] = "/tmp/qxvell-labsvc-XXXXXX";
        if (!::mkdtemp(folder)) {
            error = "no temporary folder";
            return std::nullopt;
        }
        s.dir_ = folder;
        s.servicesExe_ = servicesExe;
        auto lab = NatLab::create(nat, &error);
        if (!lab) return std::nullopt;
        s.lab_.emplace(std::move(*lab));
        const std::string server = NatLab::server1;
        const auto made = run("", {deviceExe, "--certificate", s.dir_, server}, 30000);
        std::istringstream files(made.output);
        std::string cert, key;
        files >> s.ca_ >> cert >> key;
        if (made.status != 0 || key.empty()) {
            error = "no certificate: " + made.output;
            return std::nullopt;
        }
        s.config_ = s.dir_ + "/qxvell-services.conf";
        if (FILE* f = std::fopen(s.config_.c_str(), "w")) {
            std::fprintf(f, "listen = public\npublic_host = %s\ncertificate = %s\nprivate_key = %s\nstore = %s/store/accounts.json\n%s\n",
                         server.c_str(), cert.c_str(), key.c_str(), s.dir_.c_str(), configExtra.c_str());
            std::fclose(f);
        }
        s.daemon_ = s.lab_->spawnIn(NatLab::Node::pub, {servicesExe, "--config", s.config_});
        if (!s.daemon_) {
            error = "the services did not start";
            return std::nullopt;
        }
        for (auto line = s.daemon_->readLine(60000); line; line = s.daemon_->readLine(60000)) {
            s.started_ += *line + "\n";
            if (line->find("account API at https://") != std::string::npos) break;
        }
        if (s.started_.find("account API at https://") == std::string::npos) {
            error = "the services said: " + s.started_;
            return std::nullopt;
        }
        const auto user = s.admin({"create-user", "Ann", "ann@example.com"});
        if (user.status != 0) {
            error = "no user: " + user.output;
            return std::nullopt;
        }
        const std::string userId = user.output.substr(0, user.output.find('\n'));
        const std::string api = "https://" + server + ":8690";
        for (int i = 0; i < 2; ++i) {
            const auto node = i == 0 ? NatLab::Node::hostA : NatLab::Node::hostB;
            std::vector<std::string> argv = {deviceExe, "--api", api, "--ca", s.ca_, "--data", s.dir_ + "/device" + std::to_string(i),
                                             "--machine", std::string(32, i == 0 ? 'a' : 'b')};
            if (i == 1) argv.push_back("--host");
            s.devices_[i] = s.lab_->spawnIn(node, argv);
            if (!s.devices_[i]) {
                error = "a device did not start";
                return std::nullopt;
            }
            const auto id = s.expect(i, "id ", 60000);
            const auto qr = s.expect(i, "qr ", 60000);
            if (!id || !qr) {
                error = "device " + std::to_string(i) + " did not ask to sign in";
                return std::nullopt;
            }
            s.ids_[i] = *id;
            const auto approved = s.admin({"approve", *qr, userId});
            if (approved.status != 0) {
                error = "not approved: " + approved.output;
                return std::nullopt;
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (!s.expect(i, "online", 120000)) {
                error = "device " + std::to_string(i) + " did not come online";
                return std::nullopt;
            }
        }
        return s;
    }

    LabServices(LabServices&&) noexcept = default;
    ~LabServices() {
        for (auto& d : devices_) {
            if (d) d->stop(SIGTERM, 5000);
        }
        if (daemon_) daemon_->stop(SIGTERM, 5000);
        daemon_.reset();
        lab_.reset();
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    // `count` sessions from the device behind natA to the one behind natB, one after another.
    std::vector<Road> connect(int count, std::string& error) {
        std::vector<Road> roads;
        devices_[0]->write("connect " + ids_[1] + " " + std::to_string(count) + "\n");
        for (;;) {
            const auto line = devices_[0]->readLine(120000);
            if (!line) {
                error = "the viewer stopped answering";
                return roads;
            }
            if (*line == "done") return roads;
            if (line->rfind("road ", 0) != 0) continue;
            std::istringstream words(line->substr(5));
            Road road;
            words >> road.path >> road.ms >> road.answerMs >> road.punchMs;
            std::getline(words >> std::ws, road.why);
            roads.push_back(road);
            drain(1);
        }
    }

    const std::string& startLine() const { return started_; }
    RunResult admin(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {servicesExe_, "--config", config_, "admin"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run("", argv, 30000);
    }

private:
    LabServices() = default;

    // What the host has written so far, read so that its output never fills up and stops it.
    void drain(int i) {
        while (devices_[i]->readLine(0)) {
        }
    }

    // The rest of the first line from device i that starts with `prefix`.
    std::optional<std::string> expect(int i, const std::string& prefix, int timeoutMs) {
        for (auto line = devices_[i]->readLine(timeoutMs); line; line = devices_[i]->readLine(timeoutMs)) {
            if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
            if (line->rfind("error ", 0) == 0) return std::nullopt;
        }
        return std::nullopt;
    }

    std::string dir_;
    std::string servicesExe_;
    std::string config_;
    std::string ca_;
    std::string started_;
    std::optional<NatLab> lab_;
    std::optional<Process> daemon_;
    std::optional<Process> devices_[2];
    std::string ids_[2];
};

}  // namespace qxvell::lab
