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

// The thirteen fields of the wire form, then two filled in memory by the
// alert's lookups.
inline constexpr Field kSockFields[] = {
    {"uniqueid", FieldKind::U32},      {"proto", FieldKind::U32},         {"local_addr", FieldKind::U32},
    {"local_port", FieldKind::U16},    {"remote_addr", FieldKind::U32},   {"remote_port", FieldKind::U16},
    {"local_name", FieldKind::String}, {"remote_name", FieldKind::String}, {"interface", FieldKind::String},
    {"direction", FieldKind::U32},     {"pid", FieldKind::U32},           {"uid", FieldKind::U32},
    {"proc_path", FieldKind::String},  {"loca", FieldKind::String},       {"rdns", FieldKind::String},
};

// A socket operation of some process, as the kernel side reports it.
// Clients only receive it; the kernel side writes it with wireForm().
class TarvelleSock : public SlotRecord<kSockFields> {
public:
    static constexpr std::uint32_t kTag = RecordTag::kSock;
    static constexpr std::span<const Field> kWireFields = std::span<const Field>(kSockFields).first(13);

    // Looks up the executable path of a process; none when it is not known.
    using PathLookup = std::function<std::optional<std::string>(pid_t)>;

    TarvelleSock() = default;
    explicit TarvelleSock(const ValueMap& values) : SlotRecord(values) {}

    std::optional<std::uint32_t> getUniqueId() const { return slotWord(slotOf("uniqueid")); }
    std::optional<std::uint32_t> getProtocol() const { return slotWord(slotOf("proto")); }
    std::optional<std::uint32_t> getLocalAddr() const { return slotWord(slotOf("local_addr")); }
    std::optional<std::uint32_t> getLocalPort() const { return slotWord(slotOf("local_port")); }
    std::optional<std::uint32_t> getRemoteAddr() const { return slotWord(slotOf("remote_addr")); }
    std::optional<std::uint32_t> getRemotePort() const { return slotWord(slotOf("remote_port")); }
    std::optional<std::string> getLocalName() const { return slotTextCopy(slotOf("local_name")); }
    std::optional<std::string> getRemoteName() const { return slotTextCopy(slotOf("remote_name")); }
    std::optional<std::string> getInterface() const { return slotTextCopy(slotOf("interface")); }
    std::optional<std::uint32_t> getDirection() const { return slotWord(slotOf("direction")); }
    std::optional<std::uint32_t> getProcessId() const { return slotWord(slotOf("pid")); }
    std::optional<std::uint32_t> getUserId() const { return slotWord(slotOf("uid")); }
    // The path received (or set); see resolveApplication for the others.
    std::optional<std::string> getApplication() const { return slotTextCopy(slotOf("proc_path")); }
    // Filled in memory by the alert's lookups; never on the wire.
    std::optional<std::string> getLocation() const { return slotTextCopy(slotOf("loca")); }
    std::optional<std::string> getReverseDns() const { return slotTextCopy(slotOf("rdns")); }

    void setApplication(std::optional<std::string> v) { setSlotText(slotOf("proc_path"), std::move(v)); }
    void setLocalName(std::optional<std::string> v) { setSlotText(slotOf("local_name"), std::move(v)); }
    void setRemoteName(std::optional<std::string> v) { setSlotText(slotOf("remote_name"), std::move(v)); }
    void setInterface(std::optional<std::string> v) { setSlotText(slotOf("interface"), std::move(v)); }
    void setLocation(std::optional<std::string> v) { setSlotText(slotOf("loca"), std::move(v)); }
    void setReverseDns(std::optional<std::string> v) { setSlotText(slotOf("rdns"), std::move(v)); }

    // "a.b.c.d", most significant byte first; an absent address gives 0.0.0.0.
    std::string getLocalAddrReadable() const;
    std::string getRemoteAddrReadable() const;

    // Never encoded by clients: writes nothing, so serialize() gives no bytes.
    void encode(Data&) const override {}
    // The kernel side's form: the tag and the thirteen fields.
    Data wireForm() const;
    // Reads the thirteen fields and nothing else: no lookup, no I/O.
    void decode(Cursor& in) override { decodeFields(in, kWireFields); }
    CodableRef clone() const override { return cloneAs<TarvelleSock>(); }

    // A record that came without the executable path of a real process gets
    // it from the path lookup (which may ask a helper and wait for it): the
    // readers that show or log the path call this once, on their callback
    // thread, before the record is shared. A failed lookup leaves it absent.
    void resolveApplication();

    // The lookup resolveApplication asks; none (the default) leaves the path
    // absent. Set once by the client.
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
