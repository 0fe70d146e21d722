#pragma once
// One video frame under reassembly: its data pieces as they arrive, the parity of its groups,
// and the bookkeeping the reassembler's timers read.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/link/VFrag.h"

namespace qxvell {

class DgramFrame {
public:
    enum class Add { added, dup, bad };

    DgramFrame(int64_t number, int64_t now) : number(number), firstAt(now), lastAt(now) {}

    Add add(const VFrag& fragment);
    bool isComplete() const { return seen && have == count; }
    std::optional<Bytes> assemble() const;
    std::vector<int> missing() const;
    // Empty slots among indices 0..i.
    std::vector<int> missingThrough(int i) const;

    int64_t number;
    bool seen = false;  // false while only a placeholder
    int count = 0;
    int k = 0;  // parity group size, 0 without parity
    bool key = false;
    int have = 0;
    int maxDataIndex = -1;
    int recovered = 0;
    std::optional<uint32_t> ts;
    std::vector<std::optional<Bytes>> pieces;
    std::map<int, Bytes> parity;
    int64_t firstAt;
    int64_t lastAt;
    int nacks = 0;
    int64_t nackAt = 0;
    bool turnDue = false;

    // Memory the frame holds, with its entry in a map: what the reassembler's budget counts.
    size_t footprint() const;

private:
    size_t held_ = 0;  // slots, pieces and parity

    void store(int index, Bytes piece);
    void recover(int group);
};

}  // namespace qxvell
