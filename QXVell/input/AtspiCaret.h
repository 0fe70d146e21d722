#pragma once
// The focused text field and its caret, asked of the session's accessibility bus (AT-SPI) on a
// connection of its own. Every call gives up after 100 ms, so an application that hangs delays a
// sample but never blocks beyond it. Applications answer only with their accessibility on (GTK
// by default; others through GTK_MODULES or QT_ACCESSIBILITY); without an answer nothing is guessed.
//
// The program's own windows publish their accessibility through the toolkit in this process, which
// libatspi would share with a reader here (one connection, dispatched by the GUI loop); talking the
// protocol on a private connection keeps the reader off the toolkit's thread and state.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "QXVell/input/CaretWatcher.h"

namespace qxvell {

class AtspiCaret {
public:
    static constexpr int kCallMs = 100;

    AtspiCaret();
    ~AtspiCaret();
    AtspiCaret(const AtspiCaret&) = delete;
    AtspiCaret& operator=(const AtspiCaret&) = delete;

    // None without an accessibility bus. A secure session gives {edit: true} without a caret,
    // whatever has the focus. One thread at a time.
    std::optional<CaretWatcher::Sample> sample(bool secure);

    // The requests sent on the accessibility bus so far (each one round trip).
    int64_t requests() const;

    // The address of the session's accessibility bus ($AT_SPI_BUS_ADDRESS, else what its launcher
    // on the session bus answers within 1 s); empty when there is none.
    static std::string busAddress();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qxvell
