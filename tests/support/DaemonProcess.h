#pragma once
// Starts the real tarvelled in the root of a running kernel peer, with every
// wait cut to what a test can afford.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcesses.h"

namespace tarvelle::test {

// The daemon's standard output and error go to tarvelled.out in the root;
// options go after the fast ones (the command line wins over them).
inline std::unique_ptr<SpawnedChild> startDaemon(const std::string& program, const TempDir& root,
                                                 const std::vector<std::string>& options = {}) {
    std::filesystem::create_directories(root.path() + "/var/lib/tarvelle");
    std::filesystem::create_directories(root.path() + "/var/log/tarvelle");
    // A lost connection is noticed and made again quickly.
    EnvOverride check("TARVELLED_CONNECTION_CHECK_MS", "20");
    EnvOverride first("TARVELLED_RECONNECT_FIRST_MS", "20");
    EnvOverride most("TARVELLED_RECONNECT_MAX_MS", "200");
    std::vector<std::string> argv = {"tarvelled", "--main-loop-ms=20", "--save-period-ms=50", "--connect-retries=3",
                                     "--connect-retry-gap-ms=10", "--watch-pass-ms=100", "--list-check-gap-ms=10"};
    argv.insert(argv.end(), options.begin(), options.end());
    return std::make_unique<SpawnedChild>(program, argv, root.path() + "/tarvelled.out");
}

inline std::string daemonOutput(const TempDir& root) {
    std::ifstream in(root.path() + "/tarvelled.out");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tarvelle::test
