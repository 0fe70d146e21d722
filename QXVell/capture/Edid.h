#pragma once
// Reading a monitor's EDID block (bytes from outside: the monitor and its driver).
#include <optional>
#include <string>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell::Edid {

// The monitor name of the base block's display descriptor 0xFC: printable ASCII, trimmed; none
// when the block is not an EDID block or has no such name.
std::optional<std::string> monitorName(ByteView edid);
// What tells this monitor from others: the maker, product code and serial number of the base
// block, and the text serial number (descriptor 0xFF) when there is one; none when the block is
// not an EDID block.
std::optional<Bytes> identity(ByteView edid);

}  // namespace qxvell::Edid
