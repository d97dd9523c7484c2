#include "records/TarvelleSock.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

namespace tarvelle {

namespace {

// The lookup is set by the client and read on the reader thread; a call holds
// its own reference, so replacing the lookup never ends one that runs.
std::mutex gLookupLock;
std::shared_ptr<const TarvelleSock::PathLookup> gLookup;

std::shared_ptr<const TarvelleSock::PathLookup> currentLookup() {
    std::lock_guard guard(gLookupLock);
    return gLookup;
}

std::string dotted(std::uint32_t a) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
                  a & 0xFF);
    return text;
}

}  // namespace

std::string TarvelleSock::getLocalAddrReadable() const { return dotted(slotWordOr0(slotOf("local_addr"))); }

std::string TarvelleSock::getRemoteAddrReadable() const { return dotted(slotWordOr0(slotOf("remote_addr"))); }

Data TarvelleSock::wireForm() const {
    Data out;
    hton32(out, kTag);
    encodeFields(out, kWireFields);
    return out;
}

void TarvelleSock::resolveApplication() {
    if (slotText(slotOf("proc_path"))) return;
    // The pid is a signed word on the kernel side: 0 and "negative" pids
    // name no process that has a path.
    const auto pid = static_cast<std::int32_t>(slotWordOr0(slotOf("pid")));
    if (pid < 1) return;
    auto lookup = currentLookup();
    if (!lookup || !*lookup) return;
    std::optional<std::string> path;
    try {
        path = (*lookup)(static_cast<pid_t>(pid));
    } catch (const std::exception&) {
        // A failed lookup leaves the path absent; the record itself is fine.
    }
    setApplication(std::move(path));
}

void TarvelleSock::setPathLookup(PathLookup lookup) {
    auto held = lookup ? std::make_shared<const PathLookup>(std::move(lookup)) : nullptr;
    std::lock_guard guard(gLookupLock);
    gLookup = std::move(held);
}

}  // namespace tarvelle
