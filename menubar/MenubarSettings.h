// Every wait of the agent in one place, and its clock, so tests run in
// milliseconds and can move time on by hand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/Geocode.h"

namespace tarvelle::menubar {

struct MenubarSettings {
    using Clock = std::chrono::system_clock;
    // Pause between two passes of the auto-answer loop.
    std::chrono::milliseconds autoAnswerPass{1000};
    // How often a loop waiting for the main thread looks at its stop flag.
    std::chrono::milliseconds handOffPoll{50};
    // Between the hang-up the agent sends and closing its connection, so the
    // other clients hear it first.
    std::chrono::milliseconds hangupWait{1000};
    // A lookup result waits this long before it replaces the shown field.
    std::chrono::milliseconds lookupFieldDelay{1000};
    // The host's name for an IPv4 address (network byte order), none when
    // the resolver has none. Unset: the system resolver.
    std::function<std::optional<std::string>(std::uint32_t)> resolve;
    // The location of an address text. Unset: the framework's Geocode.
    std::function<std::shared_ptr<const GeocodeEntry>(const std::string&)> geocode;
    // The time the auto-answer counts from.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // A time-out of this many seconds or less never answers by itself.
    static constexpr int kAutoAnswerMinTimeout = 4;
};

}  // namespace tarvelle::menubar
