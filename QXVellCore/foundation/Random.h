#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell::Random {

// n bytes from the system's cryptographically secure generator.
Bytes bytes(size_t n);
void fill(MutableByteView out);
// Hex of n random bytes: 2n characters.
std::string hex(size_t n);
// Uniform in [0, n), n > 0, without modulo bias.
uint64_t below(uint64_t n);
// Uniform in [low, high], low <= high.
int64_t inRange(int64_t low, int64_t high);

}  // namespace qxvell::Random
