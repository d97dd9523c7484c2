/*
 * Answers select requests for the process, interface and open-socket tables by queueing one
 * success record per row, then an end-of-rules marker, into a Sessions listing that is sent in one
 * go. It keeps the open-socket table from decided socket events. mOpen holds allowed connects and
 * listens by event id, and mOpenByKey indexes the same ids by protocol, endpoints and pid so that
 * a detach can find one to drop. It also turns test-control requests and captured traffic into
 * process, statistics and packet records for every subscriber of the matching kind, with packet
 * payloads cut to fit one record.
 */
#include "Listings.h"

#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <set>

#include "ControlArgs.h"
#include "PeerInternal.h"
#include "base/Diagnostics.h"
#include "records/TarvelleIntf.h"
#include "records/TarvellePckt.h"
#include "records/TarvelleProc.h"
#include "records/TarvelleSock.h"
#include "records/TarvelleStat.h"

namespace tarvelle::kpeer {

namespace {

constexpr std::size_t kPcktFixedBytes = 4 + 36;  // tag and the fields around an empty payload
// payloadRoom subtracts this, together with kPcktFixedBytes, from recordLimit.
constexpr std::size_t kFrameBytes = 8;

// There is no record when /proc/<pid> cannot be stat'ed. The uid is the directory's owner. The
// path is set only when the exe link can be read, and its length n bounds the string because
// readlink writes no terminator.
std::optional<TarvelleProc> processRecord(std::uint32_t pid) {
    struct stat st{};
    const std::string dir = "/proc/" + std::to_string(pid);
    if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
    TarvelleProc p;
    p.setPid(pid);
    p.setUid(st.st_uid);
    char buf[PATH_MAX];
    const ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf);
    if (n > 0) p.setPath(std::string(buf, static_cast<std::size_t>(n)));
    return p;
}

// A missing or unreadable sysfs type file leaves the result at 0.
std::uint32_t interfaceType(const std::string& name) {
    std::ifstream in("/sys/class/net/" + name + "/type");
    std::uint32_t type = 0;
    in >> type;
    return type;
}

}  // namespace

bool Listings::procSelect(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    if (m.act3() != Act3::kRequest) return false;
    // With tran 0 the request counts as handled, but nothing is sent back.
    if (m.tran() == 0) return true;
    Sessions::Listing listing;
    auto one = [&](std::uint32_t pid) {
        if (auto p = processRecord(pid))
            mSessions.add(listing, c,
                          EasyTrans(makeMesg(m.tran(), Act1::kProcess, Act2::kSelect, Act3::kSuccess), p->serialize()));
    };
    // A nonzero arg1 picks a single pid; 0 lists every process.
    if (m.arg1() != 0) {
        one(m.arg1());
    } else if (DIR* d = ::opendir("/proc")) {
        while (const dirent* e = ::readdir(d)) {
            char* end = nullptr;
            const unsigned long pid = std::strtoul(e->d_name, &end, 10);
            // Only wholly decimal names pass, because end stops at the first non-digit, so entries
            // such as self are skipped. Pid 0 and values above INT_MAX are dropped, and a process
            // that vanishes mid-scan is skipped by processRecord.
            if (*end == '\0' && pid > 0 && pid <= INT_MAX) one(static_cast<std::uint32_t>(pid));
        }
        ::closedir(d);
    }
    // The marker is added even when no rows were, so an empty listing still ends.
    mSessions.add(listing, c, Transaction(makeMesg(m.tran(), Act1::kProcess, Act2::kSelect, Act3::kEndOfRules)));
    mSessions.sendListing(c, std::move(listing));
    return true;
}

bool Listings::intfSelect(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    if (m.act3() != Act3::kRequest) return false;
    if (m.tran() == 0) return true;
    Sessions::Listing listing;
    ifaddrs* list = nullptr;
    std::set<std::string> seen;
    if (::getifaddrs(&list) == 0) {
        for (const ifaddrs* a = list; a; a = a->ifa_next) {
            // getifaddrs gives one entry per address, so a name can repeat. seen keeps only the
            // first entry of each name, and that entry's flags alone decide the loopback label.
            if (!a->ifa_name || !seen.insert(a->ifa_name).second) continue;
            const std::string name = a->ifa_name;
            const std::uint32_t type = interfaceType(name);
            ValueMap v;
            v["name"] = name;
            // if_nametoindex yields 0 when the interface is gone.
            v["unit"] = static_cast<std::uint32_t>(::if_nametoindex(name.c_str()));
            v["type"] = type;
            v["fullname"] = formatText("%s (%s)", name.c_str(), (a->ifa_flags & IFF_LOOPBACK) ? "loopback" : "network");
            mSessions.add(listing, c, EasyTrans(makeMesg(m.tran(), Act1::kInterface, Act2::kSelect, Act3::kSuccess),
                                                TarvelleIntf(v).serialize()));
        }
        ::freeifaddrs(list);
    }
    mSessions.add(listing, c, Transaction(makeMesg(m.tran(), Act1::kInterface, Act2::kSelect, Act3::kEndOfRules)));
    mSessions.sendListing(c, std::move(listing));
    return true;
}

// The tuple order must match SocketKey: protocol, local end, remote end, pid.
Listings::SocketKey Listings::socketKey(const SocketEvent& e) {
    return {e.proto, e.localAddr, e.localPort, e.remoteAddr, e.remotePort, e.pid};
}

void Listings::trackSocket(const SocketEvent& e, std::uint32_t eventId, bool allowed) {
    if (e.kind == EventKind::kDetach) {
        // The socket listed first of those with the same key.
        const SocketKey key = socketKey(e);
        // A multimap keeps equal keys in insertion order, so lower_bound reaches the oldest open
        // socket with this key. Each detach removes only that one.
        auto it = mOpenByKey.lower_bound(key);
        // A detach with no matching open socket changes nothing.
        if (it == mOpenByKey.end() || it->first != key) return;
        mOpen.erase(it->second);
        mOpenByKey.erase(it);
    } else if (allowed && (e.kind == EventKind::kConnect || e.kind == EventKind::kListen)) {
        // A repeated event id keeps the first entry and adds no second key, which keeps the two
        // maps in step. Denied events and other kinds are never listed.
        if (mOpen.emplace(eventId, e).second) mOpenByKey.emplace(socketKey(e), eventId);
    }
}

bool Listings::sockSelect(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    if (m.act3() != Act3::kRequest) return false;
    if (m.tran() == 0) return true;
    Sessions::Listing listing;
    // Rows come out in event-id order, which is map order. The interface and process path fields
    // are omitted when empty.
    for (const auto& [id, e] : mOpen) {
        ValueMap v;
        v["uniqueid"] = id;
        v["proto"] = e.proto;
        v["local_addr"] = e.localAddr;
        v["local_port"] = e.localPort;
        v["remote_addr"] = e.remoteAddr;
        v["remote_port"] = e.remotePort;
        if (!e.interface.empty()) v["interface"] = e.interface;
        v["direction"] = e.direction;
        v["pid"] = e.pid;
        v["uid"] = e.uid;
        if (e.path && !e.path->empty()) v["proc_path"] = *e.path;
        mSessions.add(listing, c, EasyTrans(makeMesg(m.tran(), Act1::kSocket, Act2::kSelect, Act3::kSuccess),
                                            TarvelleSock(v).wireForm()));
    }
    mSessions.add(listing, c, Transaction(makeMesg(m.tran(), Act1::kSocket, Act2::kSelect, Act3::kEndOfRules)));
    mSessions.sendListing(c, std::move(listing));
    return true;
}

// Test control.

nlohmann::json Listings::processAnswer(const nlohmann::json& r, bool started) {
    // pid is given no default and a ceiling of INT_MAX, uid defaults to 0, and path is set only
    // when present.
    const ControlArgs args(r, started ? "process-start" : "process-exit", {"pid", "uid", "path"});
    TarvelleProc p;
    p.setPid(args.u32("pid", std::nullopt, INT_MAX));
    p.setUid(args.u32("uid", 0));
    if (args.has("path")) p.setPath(args.text("path"));
    // started picks insert over delete; the record goes to every process-change subscriber.
    mSubs.toEvery(SubKind::ProcChange, Act1::kProcess, started ? Act2::kInsert : Act2::kDelete, p.serialize());
    return {{"ok", true}};
}

nlohmann::json Listings::statsAnswer(const nlohmann::json& r) {
    const ControlArgs args(r, "stats-tick", {"rule", "bytes_send", "pckts_send", "bytes_recv", "pckts_recv"});
    const std::uint32_t ruleId = args.u32("rule");
    const RuleEntry* e = mRules.table().find(ruleId);
    if (!e) return {{"ok", false}, {"error", "no such rule"}};
    if (!collectsStatistics(ruleId)) return {{"ok", false}, {"error", "the rule collects no statistics"}};
    const auto freq = ruleStatistics(ruleId, args.number("bytes_send", UINT64_MAX, 0), args.number("pckts_send", UINT64_MAX, 0),
                                     args.number("bytes_recv", UINT64_MAX, 0), args.number("pckts_recv", UINT64_MAX, 0));
    // ruleStatistics returns nullopt only for a rule that collects no statistics, which was
    // refused above.
    return {{"ok", true}, {"statfreq", freq.value_or(1)}};
}

// The rule is known to exist when it is looked up below, because collectsStatistics found it
// first.
std::optional<std::uint32_t> Listings::ruleStatistics(std::uint32_t ruleId, std::uint64_t bytesSend,
                                                      std::uint64_t pcktsSend, std::uint64_t bytesRecv,
                                                      std::uint64_t pcktsRecv) {
    if (!collectsStatistics(ruleId)) return std::nullopt;
    const RuleEntry* e = mRules.table().find(ruleId);
    ValueMap v;
    v["id"] = e->rule->u32ForKey("uniqueid");
    // Wall-clock seconds at the moment of sending, not a time supplied by the caller.
    v["updt_sec"] = static_cast<std::uint64_t>(::time(nullptr));
    v["bytes_send"] = bytesSend;
    v["pckts_send"] = pcktsSend;
    v["bytes_recv"] = bytesRecv;
    v["pckts_recv"] = pcktsRecv;
    mSubs.toEvery(SubKind::Statistics, Act1::kStatistics, Act2::kInsert, TarvelleStat(v).serialize());
    const std::uint32_t freq = e->rule->u32ForKey("statfreq");
    // A statfreq of 0 is reported as 1, so 0 gives 1 and 30 gives 30.
    return freq == 0 ? 1 : freq;
}

nlohmann::json Listings::packetAnswer(const nlohmann::json& r) {
    const ControlArgs args(r, "packet", {"rule", "size", "data", "local_addr", "local_port", "remote_addr",
                                          "remote_port", "direction"});
    const RuleEntry* e = mRules.table().find(args.u32("rule"));
    if (!e) return {{"ok", false}, {"error", "no such rule"}};
    if (e->rule->u32ForKey("dopckts") != 1) return {{"ok", false}, {"error", "the rule captures no packets"}};
    // The packet record names the rule by its uniqueid field.
    const std::uint32_t ruleId = e->rule->u32ForKey("uniqueid");
    const std::uint32_t localAddr = args.ipv4("local_addr", 0);
    // The 0xFFFF ceiling makes the narrowing to 16 bits lossless.
    const auto localPort = static_cast<std::uint16_t>(args.u32("local_port", 0, 0xFFFF));
    const std::uint32_t remoteAddr = args.ipv4("remote_addr", 0);
    const auto remotePort = static_cast<std::uint16_t>(args.u32("remote_port", 0, 0xFFFF));
    static const std::map<std::string, std::uint32_t, std::less<>> directions = {{"in", PcktDirection::kIn},
                                                                                  {"out", PcktDirection::kOut}};
    const std::uint32_t direction = args.choice("direction", directions, PcktDirection::kOut, UINT32_MAX);
    // "size" stands in for a payload too large for a control line.
    std::string payload;
    std::size_t asked = 0;
    if (args.has("size")) {
        asked = args.u32("size");
        // Filler bytes, limited to payloadRoom.
        payload.assign(std::min(asked, payloadRoom()), 'p');
    } else {
        payload = args.text("data", "");
        // sendPacket cuts data later, so asked keeps the full length for the capped flag.
        asked = payload.size();
    }
    const std::size_t sent = sendPacket(ruleId, localAddr, localPort, remoteAddr, remotePort, direction, payload);
    // With a recordLimit of 65536 the room is 65536 − 8 − 40 = 65488, so a size of 70000 sends
    // 65488 bytes and capped is true.
    return {{"ok", true}, {"bytes", sent}, {"capped", asked > sent}};
}

// This needs recordLimit above the 48 bytes of framing and fixed packet fields.
std::size_t Listings::payloadRoom() const { return mSettings.recordLimit - kFrameBytes - kPcktFixedBytes; }

// A missing rule and a dostats other than 1 both give false.
bool Listings::collectsStatistics(std::uint32_t ruleId) const {
    const RuleEntry* e = mRules.table().find(ruleId);
    return e && e->rule->u32ForKey("dostats") == 1;
}

bool Listings::capturesPackets(std::uint32_t ruleId) const {
    const RuleEntry* e = mRules.table().find(ruleId);
    return e && e->rule->u32ForKey("dopckts") == 1;
}

std::size_t Listings::capturedPacket(std::uint32_t ruleId, std::uint32_t localAddr, std::uint16_t localPort,
                                     std::uint32_t remoteAddr, std::uint16_t remotePort, std::uint32_t direction,
                                     std::string_view payload) {
    // The rule may have stopped capturing (or gone) since its connection began.
    const RuleEntry* e = mRules.table().find(ruleId);
    if (!e || e->rule->u32ForKey("dopckts") != 1) return 0;
    // Returns 0 bytes, and sends no record, when the check above fails.
    return sendPacket(e->rule->u32ForKey("uniqueid"), localAddr, localPort, remoteAddr, remotePort, direction, payload);
}

// No more than one record holds is ever made.
std::size_t Listings::sendPacket(std::uint32_t uniqueId, std::uint32_t localAddr, std::uint16_t localPort,
                                 std::uint32_t remoteAddr, std::uint16_t remotePort, std::uint32_t direction,
                                 std::string_view payload) {
    // A payload already within payloadRoom is kept whole.
    payload = payload.substr(0, std::min(payload.size(), payloadRoom()));
    timeval now{};
    ::gettimeofday(&now, nullptr);
    ValueMap v;
    v["id"] = uniqueId;
    v["loc_addr"] = localAddr;
    v["loc_port"] = static_cast<std::uint32_t>(localPort);
    v["rem_addr"] = remoteAddr;
    v["rem_port"] = static_cast<std::uint32_t>(remotePort);
    v["direction"] = direction;
    // Microseconds since the epoch held in 64 bits; 5 s and 250 µs give 5000250.
    v["time"] = static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_usec);
    // An empty payload sends no data field at all.
    if (!payload.empty()) v["data"] = Data(payload.begin(), payload.end());
    mSubs.toEvery(SubKind::Packets, Act1::kPacket, Act2::kInsert, TarvellePckt(v).serialize());
    // The count after cutting, which packetAnswer compares with the asked size.
    return payload.size();
}

}  // namespace tarvelle::kpeer
