#pragma once
// What the account component logs when it learns whether the account service offers e-mail
// sign-in.
#include <cstdint>
#include <string>

namespace qxvell::EmailProbe {

// The log line of a probe's verdict (1 supported, -1 not, 0 undecided), with where it was asked
// and what the service answered.
std::string line(int64_t verdict, int status, const std::string& err, const std::string& context);

}  // namespace qxvell::EmailProbe
