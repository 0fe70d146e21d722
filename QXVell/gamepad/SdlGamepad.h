#pragma once
// The game controllers plugged into this machine, read through SDL for the gamepad forwarding:
// their readings, rumble and light. Every SDL call runs on one serial queue, "qxvell.gamepad",
// which pumps SDL's events every 4 ms while a controller is attached (100 ms otherwise) and keeps
// a table of the attached controllers that readers copy under a lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QXVell/gamepad/SdlSeam.h"
#include "QXVellCore/foundation/Locked.h"
#include "QXVellCore/foundation/SerialQueue.h"
#include "QXVellCore/host/PadSource.h"

namespace qxvell {

class SdlGamepad : public PadSource {
public:
    static constexpr int64_t kBusyPumpMs = 4;      // while a controller is attached
    static constexpr int64_t kIdlePumpMs = 100;
    static constexpr int64_t kRumbleMs = 5000;     // SDL ends a rumble after this long
    static constexpr int64_t kRumbleAgainMs = 4000;  // so a lasting one is asked again before that
    static constexpr size_t kNameLimit = 64;       // characters

    struct Levels {
        int64_t large = 0, small = 0;  // 0..255
        bool operator==(const Levels&) const = default;
    };
    // One attached controller.
    struct Entry {
        int64_t id = 0;
        std::string name;
        bool ps = false;
        PadReading reading;
        std::optional<bool> motors;  // made on the first rumble that is not (0, 0): whether it can rumble
        Levels levels;
        int32_t instance = -1;  // SDL's id of the controller
        bool canRumble = false;
        bool led = false;
        SdlSeam::State state;
        int64_t rumbledAt = 0;  // when the rumble was last asked of SDL
    };
    struct Options {
        std::function<int64_t()> clock;  // milliseconds; Clock::ms when empty
        bool pumpItself = true;          // false: the owner turns the pump with `pump`
    };

    // Starts the queue, which starts SDL; the controllers already attached are adopted at its
    // first pump.
    static std::shared_ptr<SdlGamepad> create();
    static std::shared_ptr<SdlGamepad> create(std::unique_ptr<SdlSeam> sdl, Options options);
    SdlGamepad(std::unique_ptr<SdlSeam> sdl, Options options);
    ~SdlGamepad() override;
    SdlGamepad(const SdlGamepad&) = delete;
    SdlGamepad& operator=(const SdlGamepad&) = delete;

    // Copies of the stored readings in the order the controllers came; never calls SDL.
    std::vector<PadReading> readings() override;
    bool active() override;
    // Queued; applied on the queue.
    void rumble(int64_t id, int64_t large, int64_t small) override;
    void setLight(int64_t id, int64_t red, int64_t green, int64_t blue) override;

    // Whether the program's main window has the focus.
    void setActive(bool active);

    // One turn of the pump on the queue at `now` (ms): SDL's pending events, then the rumbles
    // due again. The time until the next turn. Waits for the queue.
    int64_t pump(int64_t now);

    // A controller's name as shown: printable, valid UTF-8, at most 64 characters.
    static std::string cleanName(std::string_view name);
    // The reading of a controller's state.
    static PadReading readingOf(int64_t id, const std::string& name, bool ps, const SdlSeam::State& state);

private:
    // On the queue, from here on.
    void start();
    void stop();
    int64_t turn(int64_t now);
    void loop();
    void handle(const SdlSeam::Event& event);
    void adopt(int32_t deviceIndex);
    void remove(int32_t instance);
    Entry* entryWith(int32_t instance);
    Entry* entryWithId(int64_t id);
    void applyRumble(int64_t id, int64_t large, int64_t small, int64_t now);
    void issueRumble(Entry& entry, int64_t now);

    const std::unique_ptr<SdlSeam> sdl_;
    const std::function<int64_t()> clock_;
    const bool pumpItself_;
    bool started_ = false;  // queue

    // Guards `entries_` and `nextId_`. Only the queue changes them, so it reads them without it.
    std::mutex lock_;
    std::vector<Entry> entries_;
    int64_t nextId_ = 1;
    Locked<bool> active_{false};

    // Last: it runs its remaining blocks while everything above still exists.
    SerialQueue queue_{"qxvell.gamepad"};
};

}  // namespace qxvell
