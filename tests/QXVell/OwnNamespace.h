#pragma once
// Runs a window test's steps in a network namespace of the test's own holding only its loopback,
// so that nothing the program sends (its LAN scan, an address typed into it) reaches a real
// interface.
#include <gtest/gtest.h>

#include <string>

#include "QXVellCore/foundation/Log.h"
#include "tests/lab/LabProcess.h"

namespace qxvell::test {

inline void inOwnNamespace(const char* role, void (*steps)()) {
    lab::Namespaces namespaces;
    std::string error;
    const auto ns = namespaces.add(role, &error);
    ASSERT_TRUE(ns) << error;
    ASSERT_TRUE(lab::callIn(*ns, steps));
    Log::resetForTesting();
}

}  // namespace qxvell::test
