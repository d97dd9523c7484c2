// What the peer's source files share: a connection's state and small helpers.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "KernelPeer.h"
#include "client/Diagnostics.h"
#include "client/WireFraming.h"

namespace tarvelle::kpeer {

inline MesgRef makeMesg(std::uint32_t tran, std::uint32_t act1, std::uint32_t act2, std::uint32_t act3) {
    auto m = std::make_shared<TarvelleMesg>(ValueMap{});
    m->setTran(tran);
    m->setAct1(act1);
    m->setAct2(act2);
    m->setAct3(act3);
    return m;
}

struct KernelPeer::Client {
    std::uint64_t id = 0;
    int fd = -1;
    ucred cred{};
    std::vector<gid_t> groups;
    std::string name;
    FrameReader reader;
    Data out;
    std::size_t head = 0;  // first byte of out not yet written
    bool writeArmed = false;
    bool dirty = false;
    bool closing = false;
    std::vector<Subscription> subs;

    std::size_t pending() const { return out.size() - head; }
    std::string describe() const {
        return formatText("client %llu%s%s%s (uid %u, pid %d)", static_cast<unsigned long long>(id),
                          name.empty() ? "" : " \"", name.c_str(), name.empty() ? "" : "\"", cred.uid, cred.pid);
    }
};

struct KernelPeer::ControlClient {
    std::uint64_t id = 0;
    int fd = -1;
    bool writeArmed = false;
    std::string in;
    std::string out;
    bool closing = false;
};

}  // namespace tarvelle::kpeer
