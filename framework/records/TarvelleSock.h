#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "records/RequestTypes.h"
#include "records/RecordAccess.h"
#include "records/TarvelleMesg.h"

namespace tarvelle {

class Tarvelle;
class SockTrans;

// A socket operation of some process, as the kernel side reports it.
// Clients only receive it; the kernel side writes it with wireForm().
class TarvelleSock : public TarvelleObject {
public:
    static constexpr std::uint32_t kTag = RecordTag::kSock;

    // Looks up the executable path of a process; none when it is not known.
    using PathLookup = std::function<std::optional<std::string>(pid_t)>;

    TarvelleSock() = default;
    explicit TarvelleSock(const ValueMap& values) : TarvelleObject(values) {}

    std::optional<std::uint32_t> getUniqueId() const { return optU32(*this, "uniqueid"); }
    std::optional<std::uint32_t> getProtocol() const { return optU32(*this, "proto"); }
    std::optional<std::uint32_t> getLocalAddr() const { return optU32(*this, "local_addr"); }
    std::optional<std::uint32_t> getLocalPort() const { return optU32(*this, "local_port"); }
    std::optional<std::uint32_t> getRemoteAddr() const { return optU32(*this, "remote_addr"); }
    std::optional<std::uint32_t> getRemotePort() const { return optU32(*this, "remote_port"); }
    std::optional<std::string> getLocalName() const { return optText(*this, "local_name"); }
    std::optional<std::string> getRemoteName() const { return optText(*this, "remote_name"); }
    std::optional<std::string> getInterface() const { return optText(*this, "interface"); }
    std::optional<std::uint32_t> getDirection() const { return optU32(*this, "direction"); }
    std::optional<std::uint32_t> getProcessId() const { return optU32(*this, "pid"); }
    std::optional<std::uint32_t> getUserId() const { return optU32(*this, "uid"); }
    std::optional<std::string> getApplication() const { return optText(*this, "proc_path"); }
    // Filled in memory by the alert's lookups; never on the wire.
    std::optional<std::string> getLocation() const { return optText(*this, "loca"); }
    std::optional<std::string> getReverseDns() const { return optText(*this, "rdns"); }

    void setApplication(std::optional<std::string> v) { setOptText(*this, std::move(v), "proc_path"); }
    void setLocalName(std::optional<std::string> v) { setOptText(*this, std::move(v), "local_name"); }
    void setRemoteName(std::optional<std::string> v) { setOptText(*this, std::move(v), "remote_name"); }
    void setInterface(std::optional<std::string> v) { setOptText(*this, std::move(v), "interface"); }
    void setLocation(std::optional<std::string> v) { setOptText(*this, std::move(v), "loca"); }
    void setReverseDns(std::optional<std::string> v) { setOptText(*this, std::move(v), "rdns"); }

    // "a.b.c.d", most significant byte first; an absent address gives 0.0.0.0.
    std::string getLocalAddrReadable() const;
    std::string getRemoteAddrReadable() const;

    // Never encoded by clients: writes nothing, so serialize() gives no bytes.
    void encode(Data&) override {}
    // The kernel side's form: the tag and the thirteen fields.
    Data wireForm() const;
    // Reads the thirteen fields; a missing path of a real process is then
    // filled through the path lookup (decoding never fails because of it).
    void decode(Cursor& in) override;
    CodableRef clone() const override { return std::make_shared<TarvelleSock>(values()); }

    // The lookup that fills a missing executable path while decoding; none
    // (the default) leaves the path absent. Set once by the client.
    static void setPathLookup(PathLookup lookup);

    // Needs a callback (client null: the process's client). None when refused;
    // a full send queue raises "AddTransException" and leaves nothing registered.
    static std::shared_ptr<SockTrans> sockSelect(std::uint32_t arg, std::shared_ptr<void> obj,
                                                 TransSelector sel, Tarvelle* client = nullptr);

    // connAuth:mesg: without the queueing -- the verdict reply to a received
    // event: a copy of its message (same transaction id, act and arg words)
    // with act3 = verdict, no body and no callback. None for no message.
    static std::shared_ptr<EasyTrans> connAuthReply(const MesgRef& mesg, std::uint32_t verdict);
    // connAuth:mesg: -- queues that reply on the process's client; raises
    // "AddTransException" when the send queue is full. No handler is registered.
    static void connAuth(std::uint32_t verdict, const MesgRef& mesg);
    static void connAuthAllow(const MesgRef& mesg) { connAuth(Act3::kAllow, mesg); }
    static void connAuthDeny(const MesgRef& mesg) { connAuth(Act3::kDeny, mesg); }
    static void connAuthDefer(const MesgRef& mesg) { connAuth(Act3::kDefer, mesg); }
};

}  // namespace tarvelle
