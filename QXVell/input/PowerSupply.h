#pragma once
// Whether the machine runs on mains power, from the kernel's power-supply class.
#include <string>

namespace qxvell::PowerSupply {

// True when a supply of type "Mains" is online, or when the machine has no supply of its own at
// all (a desktop without a battery). Batteries of attached devices (scope "Device": a mouse, a
// pad) say nothing about the machine and are passed over.
bool onACPower(const std::string& root = "/sys/class/power_supply");

}  // namespace qxvell::PowerSupply
