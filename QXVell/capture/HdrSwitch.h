#pragma once
// Switches HDR off on the displays while the host streams and back on afterwards, for exactly the
// displays it switched off. Their ids are kept in a file ("[1,5]": ascending, no white space) while
// any is held off, so that the next start switches them back on after a run that could not.
//
// The switching itself is a backend's; without one nothing is switched and HDR does not matter.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qxvell {

class HdrBackend {
public:
    virtual ~HdrBackend() = default;
    virtual bool supports(uint32_t display) = 0;
    virtual bool isEnabled(uint32_t display) = 0;
    // True when the switch was made.
    virtual bool set(uint32_t display, bool on) = 0;
};

class HdrSwitch {
public:
    // The displays that may be switched, in order.
    using Candidates = std::function<std::vector<uint32_t>()>;

    // A null backend is none.
    HdrSwitch(std::unique_ptr<HdrBackend> backend, Candidates candidates);
    HdrSwitch(const HdrSwitch&) = delete;
    HdrSwitch& operator=(const HdrSwitch&) = delete;

    bool hasBackend() const { return backend_ != nullptr; }
    // True while this process holds HDR off somewhere, or when some display supports it.
    bool hdrStatus();
    void setAutoOff(bool on, const std::string& path);
    // Switches back on the displays a file left by an earlier run names; ids of displays not
    // attached now stay in the file for a later start.
    void restoreAtLaunch(const std::string& path);
    bool wantedOff();
    std::set<uint32_t> savedIDs();

    // The file's text for these ids.
    static std::string savedText(const std::set<uint32_t>& ids);

private:
    std::vector<uint32_t> candidates() const;
    bool switchHdr(uint32_t display, bool on);
    void switchOff(const std::string& path);
    void restore(const std::string& path);
    // Writes the saved ids and those kept for displays not attached; removes the file when none are.
    void writeFile(const std::string& path, const std::set<uint32_t>& ids) const;

    std::mutex lock_;  // guards everything below; the backend is called while holding it
    const std::unique_ptr<HdrBackend> backend_;
    const Candidates candidates_;
    bool wantedOff_ = false;
    std::set<uint32_t> savedIDs_;
    // Held off by an earlier run (or by this one) on displays not attached when they were to be
    // restored: kept in the file until a start finds them.
    std::set<uint32_t> absentIDs_;
};

}  // namespace qxvell
