// Replaceable sources a rule needs from the rest of the process: the system's
// boot time (for the boot stamp) and the random generator (for uniqueid).
// By default the boot time comes from the process-wide utilities (so the
// definitions live with the client, in client/RuleHooks.cpp); tests install
// fixed values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace tarvelle {

// Seconds since 1970 of the system's boot, or none when it cannot be read.
using BootTimeSource = std::function<std::optional<double>()>;
// Uniform numbers from 0 to 2^31 - 1.
using RandomSource = std::function<std::uint32_t()>;

// An empty function restores the default: the system's boot time, and a
// generator seeded from the system's random device.
void setBootTimeSource(BootTimeSource source);
void setRandomSource(RandomSource source);

std::optional<double> hookedBootTime();
std::uint32_t hookedRandom();

// Seconds from 2001-01-01 00:00:00 UTC to 1970-01-01.
inline constexpr double kReferenceDateOffset = 978307200.0;

// Boot time as whole seconds since 2001-01-01 UTC (fraction cut toward zero);
// 0 when the boot time cannot be read.
std::uint32_t currentBootStamp();

// A random identity of 2 or more: 0 equals no rule and 1 marks a companion rule.
std::uint32_t freshUniqueId();

}  // namespace tarvelle
