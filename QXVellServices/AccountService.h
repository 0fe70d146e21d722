#pragma once
// The account web API that the program's account component talks to: report-in with the device
// list, per-pair keys and the rendezvous ticket; QR, app-code and e-mail sign-in; the access code
// and password of each host with the guest grants sealed for it; device rename and removal.
//
// `handle` answers one parsed request; the HTTP side lives in ServiceHttp. Admin calls (create
// users and devices, approve a QR sign-in, issue app codes, switch answer modes) exist as member
// functions and, only when the service was made with `admin`, as routes under "/standin/".
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellServices/AccountStore.h"
#include "QXVellServices/GuessPace.h"
#include "QXVellServices/TryLimit.h"

namespace qxvell::services {

struct ServiceRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;
    std::map<std::string, std::string> query;    // percent-decoded
    std::map<std::string, std::string> headers;  // names lower-cased
    Bytes body;
    std::string source;  // the client's address, without its port
    // Holds the answer back for the given milliseconds; false when the server is stopping meanwhile.
    // Set by the HTTP side, which waits on the request's own connection thread.
    std::function<bool(int64_t)> wait;
};

struct ServiceAnswer {
    int status = 200;
    Bytes body;
};

// A ticket for the rendezvous service, issued with every report-in.
struct Ticket {
    std::string deviceId;
    int64_t userId = 0;
    Bytes channelKey;  // 32 bytes
    int64_t expiresAt = 0;  // Unix seconds
    std::string signIn;     // the digest of the device token it was issued to
};

class AccountService {
public:
    struct Options {
        std::filesystem::path storePath;  // empty: memory only
        bool admin = false;               // admin routes and the request record
        std::vector<std::string> rendezvousHosts;
        int64_t ticketSeconds = 86400;
        int64_t planKbps = 0;
        // E-mail sign-in is offered only where the codes reach somebody: here, the admin calls
        // and routes read them. Off, both e-mail routes answer 404 as a server without them does,
        // and the program offers the other sign-ins: a success for a code nobody can read would
        // leave the user waiting for mail that never comes.
        bool emailSignIn = true;
        // Unix seconds; tests may set their own clock.
        std::function<int64_t()> clock;
        // Milliseconds for the pacing of guesses; without it, `clock` in milliseconds, or the
        // steady clock. Tests that set it set `wait` too, which moves it on.
        std::function<int64_t()> clockMs;
        // How a request is held back when it did not come with its own wait; tests set their own.
        std::function<bool(int64_t)> wait;
        // Told, outside the request lock, of a host whose access password was retired, so that it
        // reports in and learns so (the rendezvous service's "refresh").
        std::function<void(const std::string& deviceId)> onAccessRetired;
    };

    static constexpr size_t kRecordMax = 2000;
    static constexpr int64_t kQrSessionSeconds = 300;
    static constexpr int64_t kCodeSeconds = 600;
    static constexpr int64_t kGrantSeconds = 86400;
    static constexpr int64_t kChatTokenSeconds = 86400;
    // Wrong passwords for one access code from everyone together in ten minutes that retire it:
    // the owner is handed a fresh one at its next report-in, and the page says why.
    static constexpr int kRetireAfterFailures = 100;
    static constexpr int64_t kTargetWindowSeconds = 600;
    // What the host is told when its access password was retired for guessing.
    static constexpr const char* kRetiredGuessed = "guessed";
    // E-mail codes: waiting codes at most, and sends per address and per source in ten minutes.
    static constexpr size_t kEmailCodesMax = 4096;
    static constexpr int kSendsPerAddress = 5;
    static constexpr int kSendsPerSource = 20;
    // Keys each try table keeps at most.
    static constexpr size_t kTryKeysMax = 4096;
    // The store is written at most this often, outside the request lock.
    static constexpr int64_t kWriteBatchMs = 200;
    // A report-in moves the stored last-seen time only when it moved this much.
    static constexpr int64_t kSeenStoreSeconds = 300;

    explicit AccountService(Options options);
    // Writes what is not yet written, then ends the writer.
    ~AccountService();
    AccountService(const AccountService&) = delete;
    AccountService& operator=(const AccountService&) = delete;
    // False when the store file exists but could not be read.
    bool loaded() const { return loaded_; }

    ServiceAnswer handle(const ServiceRequest& request);

    // Admin calls.
    // A new user; planKbps 0 gives the account the service's default relay rate.
    int64_t createUser(const std::string& nickname, const std::string& email, int64_t planKbps = 0);
    // Signs a device in to a user directly; the device token, empty for a bad id or user.
    std::string createDevice(int64_t userId, const std::string& deviceId, const std::string& name);
    bool approveLogin(const std::string& sessionToken, int64_t userId);
    // Signs a device out: its token and tickets stop working. False for an unknown device.
    bool signOut(const std::string& deviceId);
    // Every device with its user, names and last report-in, for the admin; no secrets.
    JSON::Value deviceList();
    std::string issueAppCode(int64_t userId);
    std::optional<std::string> emailCode(const std::string& email);
    void setOldEmailServer(bool old);
    void setUnavailable(bool on);
    void setCustomPasswords(bool supported);
    void setLoginStart(bool supported);
    void setTicketSeconds(int64_t seconds);
    // Test switch: the keys of `fields` replace those of every successful guest-connect answer
    // (a server that answers wrongly); none: answers as usual.
    void setAccessConnectFields(std::optional<JSON::Value> fields);
    // The rendezvous addresses handed out with every report-in.
    void setRendezvousHosts(std::vector<std::string> hosts);
    // Called, outside the service's lock, with the id of each device taken off its account (set
    // once, before the service answers requests).
    void setOnDeviceRemoved(std::function<void(const std::string&)> callback) { onRemoved_ = std::move(callback); }
    std::vector<ServiceRequest> recorded() const;
    void clearRecorded();
    // Writes the store now if it changed; false on a write error.
    bool flush();
    // Store writes so far, e-mail codes waiting, and keys held by the try tables, for tests.
    uint64_t storeWrites() const;
    size_t emailCodesWaiting() const;
    size_t tryKeys() const;
    // The guess pacing for the admin: failures in the window, the wait every try gets, and
    // whether a surge is on, for app codes and access passwords.
    JSON::Value guessStatus();

    // For the rendezvous service: the ticket's holder while it is valid.
    std::optional<Ticket> ticket(const std::string& text);
    // The devices of a user, by id.
    std::vector<std::string> devicesOf(int64_t userId);
    // The relay rate of a user's plan in kbit/s; 0 for none.
    int64_t planKbps(int64_t userId);

private:
    struct QrSession {
        std::string deviceId;
        int64_t userId = 0;  // approved by
        int64_t expiresAt = 0;
    };
    struct OneTimeCode {
        std::string code;
        int64_t userId = 0;
        int64_t expiresAt = 0;
        int tries = 0;
    };

    ServiceAnswer route(const ServiceRequest& r);
    ServiceAnswer admin(const ServiceRequest& r, const JSON::Value& body);
    StoredDevice* caller(const ServiceRequest& r, bool& presented);
    ServiceAnswer hello(StoredDevice& device, const JSON::Value& body);
    ServiceAnswer loginStart(const ServiceRequest& r);
    ServiceAnswer loginCheck(const ServiceRequest& r);
    ServiceAnswer loginApp(const ServiceRequest& r, const JSON::Value& body);
    ServiceAnswer emailCodeRoute(const ServiceRequest& r, const JSON::Value& body);
    ServiceAnswer loginEmail(const JSON::Value& body);
    ServiceAnswer accessRefresh(StoredDevice& device, const JSON::Value& body);
    ServiceAnswer accessCustom(StoredDevice& device, const JSON::Value& body);
    ServiceAnswer accessConnect(StoredDevice& viewer, const JSON::Value& body);
    // Signs a device in for a user: a fresh token, stored as its digest.
    std::string completeLogin(int64_t userId, const JSON::Value& body, const std::string& deviceId);
    std::string pairKey(const StoredUser& user, const std::string& a, const std::string& b) const;
    int64_t createUserLocked(const std::string& nickname, const std::string& email, int64_t planKbps);
    int64_t planLocked(int64_t userId) const;
    void forgetTicketsLocked(const std::string& deviceId);
    int64_t now() const;
    int64_t nowMs() const;
    // The pacing of a guessing request: its pace and source, none for other requests.
    GuessPace* paceOf(const ServiceRequest& r, std::string& source);
    // Marks the store changed; the writer saves it soon, outside the request lock.
    void persist();
    void writerLoop();

    Options options_;
    mutable std::mutex lock_;
    std::function<void(const std::string&)> onRemoved_;
    std::vector<std::string> removedNow_;  // under lock_: removed by the request being answered
    AccountStore store_;
    // The device ids of each user, kept beside the store: a report-in lists its account's devices
    // without walking every device of the service.
    std::map<int64_t, std::set<std::string>> byUser_;
    bool loaded_ = false;
    std::map<std::string, QrSession> qr_;
    std::map<std::string, OneTimeCode> appCodes_;
    std::map<std::string, OneTimeCode> emailCodes_;  // by address
    std::map<std::string, Ticket> tickets_;
    std::map<std::string, std::deque<std::string>> ticketsOf_;  // per device, oldest first
    // Wrong app codes per source address, wrong access passwords per (caller account, code); wrong
    // access passwords per code, which retire it; e-mail code sends per address and per source.
    GuessPace appPace_;
    GuessPace accessPace_;
    TryLimit accessByCode_{kRetireAfterFailures, kTargetWindowSeconds, kTryKeysMax};
    TryLimit mailByAddress_{kSendsPerAddress, 600, kTryKeysMax};
    TryLimit mailBySource_{kSendsPerSource, 600, kTryKeysMax};
    int64_t emailSweptAt_ = 0;
    int64_t ticketsSweptAt_ = 0;
    // Hosts whose access password was retired, with the reason, until they take a new one; and
    // those still to be told.
    std::map<std::string, std::string> retired_;
    std::vector<std::string> retiredToTell_;
    std::deque<ServiceRequest> record_;
    bool oldEmail_ = false;
    bool unavailable_ = false;
    bool customPasswords_ = true;
    bool loginStartOn_ = true;
    std::optional<JSON::Value> accessConnectFields_;

    // The store writer: `dirty_` under lock_; writes are serialised by writeLock_.
    bool dirty_ = false;
    bool stopping_ = false;
    uint64_t writes_ = 0;
    std::condition_variable changed_;
    std::mutex writeLock_;
    NamedThread writer_;
};

}  // namespace qxvell::services
