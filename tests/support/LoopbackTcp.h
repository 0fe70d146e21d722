#pragma once
// A connected TCP socket pair over 127.0.0.1.
#include <memory>
#include <utility>

#include "QXVellCore/foundation/TcpSocket.h"

namespace qxvell::test {

// {dialled, accepted}; both null when the pair could not be made within a few seconds.
std::pair<std::shared_ptr<TcpSocket>, std::shared_ptr<TcpSocket>> loopbackTcpPair();

}  // namespace qxvell::test
