// Client side of the kernel peer's test-control socket: one JSON line out,
// one JSON line back.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tarvelle::kpeer {

// Sends {"cmd": cmd} and answers the parsed reply, or none with the reason in error.
std::optional<nlohmann::json> controlRequest(const std::string& socketPath, const std::string& cmd,
                                             std::string& error,
                                             std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
// Sends the request object (its "cmd" and arguments) as one line.
std::optional<nlohmann::json> controlRequest(const std::string& socketPath, const nlohmann::json& request,
                                             std::string& error,
                                             std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace tarvelle::kpeer
