#include "records/TarvelleSock.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

namespace tarvelle {

namespace {

constexpr Field kSockFields[] = {
    {"uniqueid", FieldKind::U32},    {"proto", FieldKind::U32},       {"local_addr", FieldKind::U32},
    {"local_port", FieldKind::U16},  {"remote_addr", FieldKind::U32}, {"remote_port", FieldKind::U16},
    {"local_name", FieldKind::String}, {"remote_name", FieldKind::String}, {"interface", FieldKind::String},
    {"direction", FieldKind::U32},   {"pid", FieldKind::U32},         {"uid", FieldKind::U32},
    {"proc_path", FieldKind::String},
};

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

std::string TarvelleSock::getLocalAddrReadable() const { return dotted(u32ForKey("local_addr")); }

std::string TarvelleSock::getRemoteAddrReadable() const { return dotted(u32ForKey("remote_addr")); }

Data TarvelleSock::wireForm() const {
    Data out;
    hton32(out, kTag);
    encodeFields(out, kSockFields);
    return out;
}

void TarvelleSock::decode(Cursor& in) {
    decodeFields(in, kSockFields);
    if (in.failed() || stringForKey("proc_path")) return;
    // The pid is a signed word on the kernel side: 0 and "negative" pids
    // name no process that has a path.
    const auto pid = static_cast<std::int32_t>(u32ForKey("pid"));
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
