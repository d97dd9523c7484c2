#pragma once

#include <memory>

namespace tarvelle {

// Starts and stops the kernel peer for loadKext: and unloadKext:. Tests hand the
// kernel client a fake; production() goes through tarvelle-launchctl and the
// peer's own property list, directly when root, through tarvelle-priv otherwise.
class KernelLoader {
public:
    virtual ~KernelLoader() = default;
    virtual bool load() = 0;    // true when the start command succeeded
    virtual bool unload() = 0;  // true when the stop command succeeded

    static std::shared_ptr<KernelLoader> production();
};

}  // namespace tarvelle
