/*
 * Supplies the production KernelLoader, which starts and stops the kernel peer by running "kpeer
 * load" or "kpeer unload" as root through PrivilegedExec.
 */
#include "client/KernelLoader.h"

#include "client/Privileged.h"

namespace tarvelle {

namespace {

class LaunchctlKernelLoader : public KernelLoader {
public:
    bool load() override { return PrivilegedExec::runAsRoot({"kpeer", "load"}); }
    bool unload() override { return PrivilegedExec::runAsRoot({"kpeer", "unload"}); }
};

}  // namespace

std::shared_ptr<KernelLoader> KernelLoader::production() { return std::make_shared<LaunchctlKernelLoader>(); }

}  // namespace tarvelle
