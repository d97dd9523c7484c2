#pragma once

namespace tarvelle {

// The process's authorization for privileged steps; defined with privileged execution.
class Authorization;

// Starts and stops the kernel peer for `loadKext:` / `unloadKext:`.
class KernelLoader {
public:
    virtual ~KernelLoader() = default;
    // True when the load was started or succeeded. auth may be null.
    virtual bool load(Authorization* auth) = 0;
    // True when the peer was unloaded.
    virtual bool unload() = 0;
};

}  // namespace tarvelle
