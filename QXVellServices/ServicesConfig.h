#pragma once
// The configuration file of qxvell-services: one "key = value" per line, "#" starts a comment,
// blank lines are ignored. Keys:
//
//   http_port         the account API (default 8690)
//   rendezvous_port   control connections and relay attach, TCP (8691)
//   relay_port        the granted relay, TCP (8692)
//   probe_port        UDP egress registration (8693)
//   alt_ports         UDP NAT probes, a comma-separated list of at least two (8694, 8695)
//   punch_ports       UDP punch-assist probes, four ports (8696, 8697, 8698, 8699) or "off"
//   public_host       the name or IPv4 address devices reach this machine by; a public service
//                     needs it (or --rv-host), since devices elsewhere cannot use 127.0.0.1
//   public_host6      its IPv6 address for the IPv6 probe, "" for none
//   listen            "local" (127.0.0.1, plain http allowed) or "public" (every address, https)
//   certificate       PEM certificate chain of the account API (https)
//   private_key       its PEM private key
//   store             the account store (JSON, kept owner-only)
//   admin_socket      the admin command socket (default: "admin.sock" beside the store)
//   net               the connect policy: "both", "p2p" or "relay"
//   plan_kbps         the relay rate of an account without a plan of its own, 0 for none
//   ticket_seconds    lifetime of a rendezvous ticket
//
// Paths are absolute. A key given twice, an unknown key, or a value out of range makes the file
// unusable as a whole: a daemon that half-reads its configuration serves something nobody asked for.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "QXVellServices/Services.h"

namespace qxvell::services {

struct ServicesConfig {
    static constexpr size_t kFileMax = 65536;
    static constexpr size_t kLineMax = 4096;

    Services::Options services;
    std::filesystem::path adminSocket;  // empty: beside the store

    // The defaults of a self-hosted service: the fixed ports, loopback only.
    static ServicesConfig defaults();

    // Reads a file's text over the values already here. False, with the reason (and the line
    // number) in `error`, when any line is unusable or the whole does not fit together.
    bool read(std::string_view text, std::string& error);
    // The same for a file on disk.
    bool load(const std::filesystem::path& file, std::string& error);
    // Checks what a command line may have changed too: https where every address listens, two
    // probe ports, absolute paths, and a rendezvous address that devices elsewhere can reach
    // when the service is public.
    bool check(std::string& error) const;
    // What is left to the whole after the file and the command line: a public service does not
    // hand out the loopback IPv6 address unless it was asked to.
    void settle();

    // public_host6 or --rv-host6 was given.
    bool host6Given = false;

    // Where the admin socket is: the setting, else beside the store.
    std::filesystem::path adminSocketPath() const;

private:
    // What a file alone must get right.
    bool checkParts(std::string& error) const;
};

}  // namespace qxvell::services
