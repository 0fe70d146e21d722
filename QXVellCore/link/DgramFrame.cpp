#include "QXVellCore/link/DgramFrame.h"

#include <algorithm>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/link/Dgram.h"
#include "QXVellCore/link/DgramFec.h"

namespace qxvell {

namespace {
// A map node's own links and colour, beside the value it holds.
constexpr size_t kNodeBytes = 32;
}  // namespace

size_t DgramFrame::footprint() const { return kNodeBytes + sizeof(std::pair<const int64_t, DgramFrame>) + held_; }

DgramFrame::Add DgramFrame::add(const VFrag& f) {
    int groupSize = f.k >= 2 ? int(f.k) : 0;
    if (seen) {
        if (f.count != count || groupSize != k) return Add::bad;
    } else {
        seen = true;
        count = f.count;
        k = groupSize;
        pieces.assign(size_t(count), std::nullopt);
        held_ += size_t(count) * sizeof(std::optional<Bytes>);
    }
    if (f.isKey()) key = true;
    if (f.isParity()) {
        if (k < 2) return Add::bad;
        if (parity.contains(f.index)) return Add::dup;
        parity.emplace(f.index, f.data);
        held_ += kNodeBytes + sizeof(std::pair<const int, Bytes>) + f.data.size();
        recover(f.index);
        return Add::added;
    }
    if (f.index >= count) return Add::bad;
    if (pieces[f.index]) return Add::dup;
    store(f.index, f.data);
    if (k >= 2) recover(f.index / k);
    return Add::added;
}

void DgramFrame::store(int index, Bytes piece) {
    if (index == 0 && piece.size() >= 10) ts = Data::readU32BE(piece, 6);
    held_ += piece.size();
    pieces[size_t(index)] = std::move(piece);
    ++have;
    maxDataIndex = std::max(maxDataIndex, index);
}

void DgramFrame::recover(int group) {
    if (k < 2 || isComplete()) return;
    auto it = parity.find(group);
    if (it == parity.end()) return;
    int first = group * k, end = std::min(first + k, count);
    int hole = -1;
    std::vector<ByteView> present;
    for (int i = first; i < end; ++i) {
        if (pieces[size_t(i)]) {
            present.emplace_back(*pieces[size_t(i)]);
        } else {
            if (hole >= 0) return;  // two or more missing: parity cannot help yet
            hole = i;
        }
    }
    if (hole < 0) return;
    auto piece = DgramFec::rebuild(it->second, present);
    if (!piece) return;
    store(hole, std::move(*piece));
    ++recovered;
}

std::optional<Bytes> DgramFrame::assemble() const {
    if (!isComplete()) return std::nullopt;
    size_t total = 0;
    for (const auto& p : pieces) total += p->size();
    Bytes out;
    out.reserve(total);
    for (const auto& p : pieces) Data::append(out, *p);
    return out;
}

std::vector<int> DgramFrame::missing() const { return missingThrough(count - 1); }

std::vector<int> DgramFrame::missingThrough(int i) const {
    std::vector<int> out;
    int last = std::min(i, count - 1);
    for (int j = 0; j <= last; ++j)
        if (!pieces[size_t(j)]) out.push_back(j);
    return out;
}

}  // namespace qxvell
