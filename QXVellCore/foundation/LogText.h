#pragma once
// What the log writes of a caller's text. Texts often carry names a peer chose, so Log::write
// passes every text through `printable` and a call always makes one line.
#include <string>
#include <string_view>

namespace qxvell::Log {

// `text` as one printable line: control characters (C0, DEL, C1) and the Unicode line and
// paragraph separators become blanks, and each byte that is not part of valid UTF-8 becomes
// U+FFFD, so a name cannot forge a line or send escape sequences to a terminal showing the log.
std::string printable(std::string_view text);

}  // namespace qxvell::Log
