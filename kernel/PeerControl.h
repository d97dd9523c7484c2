// Client side of the kernel peer's test-control socket: one JSON line out,
// one JSON line back.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "client/Result.h"

namespace tarvelle::kpeer {

// Sends {"cmd": cmd} and answers the parsed reply, or why there is none.
Result<nlohmann::json> controlRequest(const std::string& socketPath, const std::string& cmd,
                                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
// Sends the request object (its "cmd" and arguments) as one line.
Result<nlohmann::json> controlRequest(const std::string& socketPath, const nlohmann::json& request,
                                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace tarvelle::kpeer
