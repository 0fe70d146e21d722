#pragma once
// The byte buffer every wire and file format of the program is built in.
#include <cstdint>
#include <span>
#include <vector>

namespace qxvell {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using MutableByteView = std::span<uint8_t>;

}  // namespace qxvell
