#pragma once

#include <string>
#include <vector>

namespace tarvelle::installer {

// Runs one verb of the privileged helper ({"copy", "--", SOURCE, DEST} ...) and
// waits for it: true only when it ran and ended normally with status 0.
class VerbRunner {
public:
    virtual ~VerbRunner() = default;
    virtual bool run(const std::vector<std::string>& verb) = 0;
};

// Through the privileged helper: directly when this process is root, otherwise
// pkexec with helper (empty: the installed one).
class HelperVerbRunner : public VerbRunner {
public:
    explicit HelperVerbRunner(std::string helper = {});
    bool run(const std::vector<std::string>& verb) override;
};

}  // namespace tarvelle::installer
