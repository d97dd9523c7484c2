// Every number the kernel connection speaks: message words (act1, act2,
// act3), handler kinds, the rule's coded words and the error codes of
// replies. Stored rule files and every peer rely on these values.
#pragma once

#include <cstdint>

namespace tarvelle {

// act1: what the message is about.
namespace Act1 {
inline constexpr std::uint32_t kSocket = 1;
inline constexpr std::uint32_t kProcess = 4;
inline constexpr std::uint32_t kRule = 8;
inline constexpr std::uint32_t kDns = 16;
inline constexpr std::uint32_t kSystem = 64;
inline constexpr std::uint32_t kLog = 128;
inline constexpr std::uint32_t kInterface = 256;
inline constexpr std::uint32_t kStatistics = 512;
inline constexpr std::uint32_t kPacket = 1024;
}  // namespace Act1

// act2: what is done.
namespace Act2 {
inline constexpr std::uint32_t kInsert = 1;  // also: register a handler
inline constexpr std::uint32_t kUpdate = 2;
inline constexpr std::uint32_t kDelete = 4;  // also: remove a handler
inline constexpr std::uint32_t kSelect = 8;  // with act1 system and arg1 32: hang-up; also act2 of notices
inline constexpr std::uint32_t kAuthorize = 16;
}  // namespace Act2

// act3: how a reply ended, or the verdict on a held connection.
namespace Act3 {
inline constexpr std::uint32_t kRequest = 0;
inline constexpr std::uint32_t kSuccess = 1;
inline constexpr std::uint32_t kNoProcessPath = 2;
inline constexpr std::uint32_t kEndOfRules = 8;  // end of any listing
inline constexpr std::uint32_t kAllow = 32;
inline constexpr std::uint32_t kDeny = 64;
inline constexpr std::uint32_t kDefer = 128;
inline constexpr std::uint32_t kEndOfLog = 0x200;
// A held connection ended without the handler's answer (see HeldEnd).
inline constexpr std::uint32_t kHeldEnded = 0x400;
inline constexpr std::uint32_t kNoList = 4096;
inline constexpr std::uint32_t kListFailed = 0x20000;
}  // namespace Act3

// Why a held connection ended without its handler's answer. The handler
// hears it under its own tran: act1 socket, act2 delete, act3 kHeldEnded,
// arg1 the held id, arg2 one of these, arg3 the verdict it got; no body.
// A request is act2 authorize with the socket record.
namespace HeldEnd {
inline constexpr std::uint32_t kTimeout = 1;      // nobody answered in time
inline constexpr std::uint32_t kProgramGone = 2;  // the connecting process ended
inline constexpr std::uint32_t kNoAgent = 3;      // the handler went; decided without it
}  // namespace HeldEnd

// Error codes of the peer's replies (act3).
namespace ErrorCode {
inline constexpr std::uint32_t kRefused = 0x10000;      // the sender may not do this
inline constexpr std::uint32_t kBadRequest = 0x10001;   // words or body do not make a request
inline constexpr std::uint32_t kUnknownRule = 0x10002;  // no rule with that ruleid
inline constexpr std::uint32_t kNameInUse = 0x10003;    // another client holds the name
inline constexpr std::uint32_t kUnsupported = 0x10004;  // a request this peer does not serve
}  // namespace ErrorCode

// arg1 of a system request (act1 system): which handler or what.
namespace SystWord {
inline constexpr std::uint32_t kUserList = 2;
inline constexpr std::uint32_t kGroupList = 4;
inline constexpr std::uint32_t kName = 16;    // the client's name in the message data
inline constexpr std::uint32_t kHangup = 32;
// The daemon's saved rules are back in the peer's list (its merge is over).
inline constexpr std::uint32_t kRulesIn = 64;
// A text from the daemon for the user (message data), relayed by the peer as
// a rule-action notice with an alert to every rule-action handler.
inline constexpr std::uint32_t kNotice = 128;
}  // namespace SystWord

// arg1 of a process handler registration (act1 process).
namespace ProcWord {
inline constexpr std::uint32_t kLookup = 32;   // process-path questions
inline constexpr std::uint32_t kChange = 128;  // forked and exited processes
}  // namespace ProcWord

// arg3 of a rule handler registration.
namespace HandlerType {
inline constexpr std::uint32_t kRuleAction = 9;
inline constexpr std::uint32_t kRuleChange = 16;
}  // namespace HandlerType

// Rule "term": who keeps the rule.
namespace RuleTerm {
inline constexpr std::uint32_t kAny = 0;
inline constexpr std::uint32_t kUser = 1;    // permanent user rules
inline constexpr std::uint32_t kSystem = 2;  // rules of the system's own components
}  // namespace RuleTerm

// Rule "type".
namespace RuleType {
inline constexpr std::uint32_t kHandler = 1;  // delivers events to its inserter
inline constexpr std::uint32_t kFilter = 2;   // decides or counts connections
}  // namespace RuleType

// Rule "call": what a rule's events are for.
namespace RuleCall {
inline constexpr std::uint32_t kInfo = 1;  // connection information
inline constexpr std::uint32_t kAuth = 2;  // connection authorisation
inline constexpr std::uint32_t kLog = 4;   // log handler
}  // namespace RuleCall

// Rule "onoff", "log" and "dopckts", and the "enabled" word of a rule's entries.
namespace RuleFlag {
inline constexpr std::uint32_t kOn = 1;
inline constexpr std::uint32_t kOff = 2;
inline constexpr std::uint32_t kSystemStats = 4;  // "dostats" of the system's own rules
}  // namespace RuleFlag

// Position words with a meaning of their own. Other positions count every
// rule of the peer's one list from 1, whatever its list, term or owner.
namespace RulePosition {
// In an update: the rule stays where it is (an insert places it at the end,
// as before).
inline constexpr std::uint32_t kUnchanged = 0;
inline constexpr std::uint32_t kFront = 0x10000000;
inline constexpr std::uint32_t kEnd = 0x20000000;
}  // namespace RulePosition

// Start position of a log read: the newest lines.
inline constexpr std::uint32_t kLogFromEnd = 0xF0000000;

// arg4 bit of a rule-action notice: the rule has an alert action.
inline constexpr std::uint32_t kRuleActionAlert = 8;

// Socket event bits: log events carry them in arg5, connection notices in
// arg3, and a rule's "restrict" is a mask of them.
namespace EventKind {
inline constexpr std::uint32_t kAttach = 0x01;
inline constexpr std::uint32_t kDetach = 0x02;
inline constexpr std::uint32_t kConnect = 0x04;
inline constexpr std::uint32_t kBind = 0x08;
inline constexpr std::uint32_t kSetOption = 0x10;
inline constexpr std::uint32_t kGetOption = 0x20;
inline constexpr std::uint32_t kListen = 0x40;
inline constexpr std::uint32_t kIoctl = 0x80;
}  // namespace EventKind

// Rule "restrict" of a rule that does not set it: connect, detach, listen.
inline constexpr std::uint32_t kDefaultRestrict = EventKind::kListen | EventKind::kConnect | EventKind::kDetach;

// Direction codes of socket records.
namespace SockDirection {
inline constexpr std::uint32_t kIncoming = 1;
inline constexpr std::uint32_t kOutgoing = 2;
inline constexpr std::uint32_t kListener = 4;
}  // namespace SockDirection

// Packet record "direction": which way the captured payload went. The dump
// shows 8 as remote -> local with a green hex column; anything else as sent.
namespace PcktDirection {
inline constexpr std::uint32_t kIn = 8;   // received by this machine
inline constexpr std::uint32_t kOut = 4;  // sent by this machine
}  // namespace PcktDirection

// IP protocol numbers in socket records.
namespace IpProto {
inline constexpr std::uint32_t kTcp = 6;
inline constexpr std::uint32_t kUdp = 17;
}  // namespace IpProto

// Rule "action".
namespace RuleAction {
inline constexpr std::uint32_t kNone = 1;
inline constexpr std::uint32_t kAllow = 2;
inline constexpr std::uint32_t kDeny = 4;
inline constexpr std::uint32_t kAsk = 8;
}  // namespace RuleAction

// Rule "list".
namespace RuleList {
inline constexpr std::uint32_t kAny = 0;  // in handler registrations: every list
inline constexpr std::uint32_t kNone = 1;
inline constexpr std::uint32_t kConnection = 2;
inline constexpr std::uint32_t kData = 4;
inline constexpr std::uint32_t kProcess = 8;
}  // namespace RuleList

// Rule "category".
namespace RuleCategory {
inline constexpr std::uint32_t kNone = 1;
inline constexpr std::uint32_t kMain = 2;
inline constexpr std::uint32_t kSystem = 4;
inline constexpr std::uint32_t kQuit = 8;
inline constexpr std::uint32_t kReboot = 16;
}  // namespace RuleCategory

// Connection entry "direction".
namespace ConnDirection {
inline constexpr std::uint32_t kAny = 2;
inline constexpr std::uint32_t kIncoming = 4;
inline constexpr std::uint32_t kOutgoing = 8;
inline constexpr std::uint32_t kListener = 16;
}  // namespace ConnDirection

// Connection entry "protocol".
namespace ConnProtocol {
inline constexpr std::uint32_t kTcp = 1;
inline constexpr std::uint32_t kUdp = 2;
inline constexpr std::uint32_t kAny = 4;
}  // namespace ConnProtocol

// Connection entry "endpoint".
namespace ConnEndpoint {
inline constexpr std::uint32_t kLocal = 1;
inline constexpr std::uint32_t kRemote = 2;
inline constexpr std::uint32_t kAny = 4;
}  // namespace ConnEndpoint

}  // namespace tarvelle
