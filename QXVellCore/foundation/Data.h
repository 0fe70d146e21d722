#pragma once
// Big-endian access to byte buffers: the only byte-order code of the program.
// Readers and writers require offset + width to lie inside the buffer; callers check lengths
// first, so an access outside is a programming error (it aborts rather than read out of bounds).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell::Data {

void appendU8(Bytes& buffer, uint64_t v);
void appendU16BE(Bytes& buffer, uint64_t v);
void appendU32BE(Bytes& buffer, uint64_t v);
void appendU64BE(Bytes& buffer, uint64_t v);
void append(Bytes& buffer, ByteView bytes);
void append(Bytes& buffer, std::string_view text);

uint8_t readU8(ByteView buffer, size_t offset);
uint16_t readU16BE(ByteView buffer, size_t offset);
uint32_t readU32BE(ByteView buffer, size_t offset);
uint64_t readU64BE(ByteView buffer, size_t offset);

void writeU16BE(MutableByteView buffer, uint64_t v, size_t offset);
void writeU32BE(MutableByteView buffer, uint64_t v, size_t offset);
void writeU64BE(MutableByteView buffer, uint64_t v, size_t offset);

// The bytes from offset (to the end, or `length` bytes) as UTF-8, every invalid sequence
// replaced by U+FFFD.
std::string utf8Text(ByteView buffer, size_t offset = 0, std::optional<size_t> length = std::nullopt);

// Convenience views between text and bytes.
// A whole decimal integer with an optional sign, nothing else around it; none when it does not
// fit 64 bits.
std::optional<int64_t> parseDecimal(std::string_view text);

inline ByteView view(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string string(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace qxvell::Data
