/*
 * Serves newline-separated JSON requests on connections accepted from a listening socket,
 * answering each line with one JSON line. accept checks the peer's credentials and registers the
 * descriptor with the event loop, under an id taken from mSessions. ready hands readiness to flush
 * and read, and tears the connection down once either marks it closing. read splits the input into
 * lines, and answer looks up each request's cmd in the command table. flush sends queued answers
 * without blocking, arming EPOLLOUT only while output remains; inject, registered in the
 * constructor, turns a request into a SocketEvent for the sink.
 */
#include "TestControl.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "ControlArgs.h"
#include "base/Diagnostics.h"

namespace tarvelle::kpeer {

namespace {
// Bounds the bytes held without a newline; the check runs after complete lines are taken out, so
// only an unterminated tail longer than 64 KiB closes the connection.
constexpr std::size_t kControlLineLimit = 64 * 1024;
}

TestControl::TestControl(EventLoop& loop, Sessions& sessions, SocketEventSink& sink, const PeerSettings& settings)
    : mLoop(loop), mSessions(sessions), mSink(sink), mSettings(settings) {
    add("inject", [this](const nlohmann::json& r) { return inject(r); });
}

TestControl::~TestControl() {
    for (auto& [id, c] : mConnections) ::close(c->fd);
}

void TestControl::listen(Listeners& listeners, int fd) {
    listeners.add(fd, "KernelPeer::acceptControl", [this](int conn) { accept(conn); });
}

void TestControl::closeAll() {
    for (auto& [id, c] : mConnections) {
        mLoop.remove(c->fd);
        ::close(c->fd);
    }
    mConnections.clear();
}

void TestControl::accept(int fd) {
    // The socket's mode keeps others out; the credentials say so again.
    ucred cred{};
    socklen_t len = sizeof cred;
    // cred starts zeroed, so a failed getsockopt logs uid 0 before the descriptor is closed.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !mSessions.privilegedUid(cred.uid)) {
        diag("KernelPeer::acceptControl", "test control refused for uid %u", cred.uid);
        ::close(fd);
        return;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    // The loop callback captures the id, not the Connection, so a callback for an erased
    // connection finds nothing in ready and returns.
    const std::uint64_t id = mSessions.nextId();
    c->id = id;
    try {
        // When the loop cannot watch the descriptor, it is closed and never stored, so no entry
        // exists without a watch.
        mLoop.add(fd, EPOLLIN, [this, id](std::uint32_t ev) { ready(id, ev); });
    } catch (const std::system_error& e) {
        diag("KernelPeer::acceptControl", "cannot watch the connection: %s; closed", e.what());
        ::close(fd);
        return;
    }
    mConnections.emplace(id, std::move(c));
}

void TestControl::ready(std::uint64_t id, std::uint32_t ev) {
    auto it = mConnections.find(id);
    if (it == mConnections.end()) return;
    // Output is flushed before input is read, and hang-up and error events go to read, so recv
    // reports the end and marks the connection closing.
    if (ev & EPOLLOUT) flush(*it->second);
    if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) read(*it->second);
    // A connection marked closing is removed from the loop, closed and erased, in that order,
    // before the next event.
    if (it->second->closing) {
        mLoop.remove(it->second->fd);
        ::close(it->second->fd);
        mConnections.erase(it);
    }
}

void TestControl::read(Connection& c) {
    char buf[4096];
    const ssize_t r = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    // A zero return is an orderly close; EAGAIN, EWOULDBLOCK and EINTR leave the connection open
    // with nothing read.
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        c.closing = true;
        return;
    }
    if (r < 0) return;
    c.in.append(buf, static_cast<std::size_t>(r));
    std::size_t nl;
    // Each complete line is answered in order: with input "a\nb" the first request is answered and
    // "b" waits for its newline.
    while ((nl = c.in.find('\n')) != std::string::npos) {
        const std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        c.out += answer(line);
        c.out += '\n';
    }
    if (c.in.size() > kControlLineLimit) c.closing = true;
    flush(c);
}

void TestControl::flush(Connection& c) {
    // A test tool that leaves its answers unread past the queue limit loses its connection.
    while (!c.out.empty()) {
        const ssize_t w = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) c.closing = true;
            break;
        }
        // A partial send erases only the sent prefix and the loop sends the rest; EAGAIN breaks
        // out with the remainder still queued.
        c.out.erase(0, static_cast<std::size_t>(w));
    }
    // The queue limit is checked after sending, so only output the socket would not take counts
    // against it.
    if (c.out.size() > mSettings.clientQueueLimit) c.closing = true;
    const bool want = !c.out.empty();
    // epoll is changed only when the wanted state differs, and not for a closing connection, which
    // ready removes.
    if (want != c.writeArmed && !c.closing) {
        mLoop.modify(c.fd, EPOLLIN | (want ? EPOLLOUT : 0u));
        c.writeArmed = want;
    }
}

std::string TestControl::answer(const std::string& line) {
    using nlohmann::json;
    json answer;
    try {
        const json request = json::parse(line);
        // A request must be an object whose cmd is text; anything else, including JSON that fails
        // to parse, becomes an answer with ok false and the error.
        if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string())
            throw ControlError("cmd: missing or not a text");
        const std::string cmd = request["cmd"].get<std::string>();
        auto command = mCommands.find(cmd);
        if (command != mCommands.end())
            answer = command->second(request);
        else
            answer = {{"ok", false}, {"error", "unknown command: " + cmd}};
    } catch (const ControlError& e) {
        answer = {{"ok", false}, {"error", e.what()}};
    } catch (const std::exception& e) {
        answer = {{"ok", false}, {"error", std::string("bad request: ") + e.what()}};
    }
    // dump(-1) writes the answer on one line, which the newline framing needs, and replace keeps
    // invalid UTF-8 in strings from throwing.
    return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

nlohmann::json TestControl::inject(const nlohmann::json& r) {
    // "disconnect" is a second name for the detach kind.
    static const std::map<std::string, std::uint32_t, std::less<>> kinds = {
        {"attach", EventKind::kAttach}, {"detach", EventKind::kDetach},     {"disconnect", EventKind::kDetach},
        {"connect", EventKind::kConnect}, {"bind", EventKind::kBind},       {"setoption", EventKind::kSetOption},
        {"getoption", EventKind::kGetOption}, {"listen", EventKind::kListen}, {"ioctl", EventKind::kIoctl}};
    static const std::map<std::string, std::uint32_t, std::less<>> directions = {
        {"in", SockDirection::kIncoming}, {"out", SockDirection::kOutgoing}, {"listen", SockDirection::kListener}};
    static const std::map<std::string, std::uint32_t, std::less<>> protocols = {{"tcp", IpProto::kTcp},
                                                                                {"udp", IpProto::kUdp}};
    const ControlArgs args(r, "inject",
                           {"kind", "direction", "proto", "local_addr", "remote_addr", "local_port", "remote_port",
                            "pid", "uid", "path", "local_name", "remote_name", "interface", "gids"});
    SocketEvent e;
    e.kind = args.choice("kind", kinds, e.kind);
    e.direction = args.choice("direction", directions, e.direction, UINT32_MAX);
    e.proto = args.choice("proto", protocols, e.proto, 255);
    e.localAddr = args.ipv4("local_addr", 0);
    e.remoteAddr = args.ipv4("remote_addr", 0);
    e.localPort = args.u32("local_port", 0, 0xFFFF);
    e.remotePort = args.u32("remote_port", 0, 0xFFFF);
    // pid is bounded by INT_MAX and the ports by 0xFFFF; absent keys keep the defaults given here.
    e.pid = args.u32("pid", 0, INT_MAX);
    e.uid = args.u32("uid", 0);
    // path is set only when given; otherwise it stays empty and the peer reads the process path
    // itself.
    if (args.has("path")) e.path = args.text("path");
    e.localName = args.text("local_name", "");
    e.remoteName = args.text("remote_name", "");
    e.interface = args.text("interface", "");
    e.gids = args.u32List("gids");
    // Nobody here waits for a held event's verdict: "held" asks for it.
    const Decision d = mSink.socketEvent(std::move(e));
    // heldId is reported only for a held decision.
    nlohmann::json a = {{"ok", true}, {"event", d.eventId}, {"rule", d.ruleId}};
    switch (d.verdict) {
        case Decision::Verdict::Allow: a["decision"] = "allow"; break;
        case Decision::Verdict::Deny: a["decision"] = "deny"; break;
        case Decision::Verdict::Held:
            a["decision"] = "held";
            a["held"] = d.heldId;
            break;
    }
    return a;
}

}  // namespace tarvelle::kpeer
