#pragma once
// Takes secrets out of log text before it leaves the machine in a diagnostic bundle. Two sorts of
// secret: the live values this installation holds right now (masked wherever they stand, case
// kept), and patterns that mark a secret in any text: a keyword with a separator and a value, an
// authorisation scheme word with its value ("Bearer x", "token x"), a token carrying the services'
// prefix, and the user and password inside an address ("https://user:pw@host").
//
// Works on raw bytes in one pass: every needle keeps the position of its next occurrence, so each
// one scans the text about once, and the earliest occurrence decides what is masked next.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

class DiagScrubber {
public:
    enum class Kind { value, qxvc, word, bearer, userinfo };

    // What the services put in front of the tokens they issue, in lower case.
    static constexpr std::string_view kTokenPrefix = "qxvc_";
    // Shorter live values are not masked: they would blank out ordinary words.
    static constexpr size_t kMinSecretBytes = 4;
    // A token prefix counts only before this many hexadecimal digits or more.
    static constexpr size_t kMinPrefixedHex = 16;
    // "token" followed by a blank masks the next word only when it is this long or longer and
    // made of the characters tokens are written with ("token expired" stays).
    static constexpr size_t kMinSchemeToken = 8;

    // Keywords whose value follows a separator, in the order they win ties.
    static const std::vector<std::string_view>& keywords();

    // Values longest first (stable), those of 4 bytes or more; then the prefix, the keywords, an
    // address's "://" and the scheme word "bearer".
    static DiagScrubber init(const std::vector<std::string>& secrets);
    // The masked copy.
    Bytes scrub(ByteView text) const;
    // ASCII A-Z mapped to a-z, every other byte kept.
    static Bytes lowercased(ByteView text);

    std::vector<std::pair<Bytes, Kind>> needles;

private:
    // Where the mask of a needle found at p ends; 0 when there is none (a mask never ends at 0).
    size_t extent(ByteView text, size_t p, size_t index) const;
    // Header-like keywords whose value runs to the end of the line.
    std::vector<bool> wholeLine_;
    // Keywords that also work as a scheme word: "token abc123…".
    std::vector<bool> schemeWord_;
};

}  // namespace qxvell
