#include "NetfilterTable.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

namespace tarvelle::kpeer {

namespace {

// How long a command waits for the xtables lock.
constexpr const char* kLockWaitSeconds = "5";

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

}  // namespace

int NetfilterTable::run(const std::vector<std::string>& argv, std::string* output) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        if (output) *output = argv[0] + ": cannot start";
        return -1;
    }
    std::string got;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n > 0) {
            if (got.size() < 4096) got.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output) *output = got;
    if (!WIFEXITED(status)) return -1;
    if (WEXITSTATUS(status) == 127 && output && got.empty()) *output = argv[0] + ": cannot start";
    return WEXITSTATUS(status);
}

std::vector<std::vector<std::string>> NetfilterTable::installCommands() const {
    const std::string& ipt = mSettings.iptables;
    const std::string queue = std::to_string(mSettings.queueNum);
    std::vector<std::vector<std::string>> out;
    auto chainCommands = [&](const std::string& chain, const std::string& hookChain, bool outgoing) {
        out.push_back({ipt, "-w", kLockWaitSeconds, "-N", chain});
        // A denied TCP connection comes back marked and is answered with a reset.
        out.push_back({ipt, "-w", kLockWaitSeconds, "-A", chain, "-p", "tcp", "-m", "mark", "--mark", hex(kResetMark),
                       "-j", "REJECT", "--reject-with", "tcp-reset"});
        const std::string allowed = hex(kAllowedFlag) + "/" + hex(kAllowedFlag);
        out.push_back({ipt, "-w", kLockWaitSeconds, "-A", chain, "-m", "mark", "--mark", allowed, "-j", "CONNMARK",
                       "--save-mark", "--nfmask", hex(~kAllowedFlag), "--ctmask", "0xffffffff"});
        out.push_back({ipt, "-w", kLockWaitSeconds, "-A", chain, "-m", "mark", "--mark", allowed, "-j", "ACCEPT"});
        // Later packets of a capturing connection: the rule's id and the
        // packet's direction into its mark, then a copy to the capture queue.
        // A loopback packet passes both chains; it is copied going out only.
        const std::string capture = hex(kCaptureFlag) + "/" + hex(kCaptureFlag);
        std::vector<std::string> match = {"-m", "connmark", "--mark", capture};
        if (!outgoing) match.insert(match.begin(), {"!", "-i", "lo"});
        auto captureRule = [&](std::vector<std::string> tail) {
            std::vector<std::string> rule = {ipt, "-w", kLockWaitSeconds, "-A", chain};
            rule.insert(rule.end(), match.begin(), match.end());
            rule.insert(rule.end(), tail.begin(), tail.end());
            out.push_back(std::move(rule));
        };
        captureRule({"-j", "CONNMARK", "--restore-mark"});
        captureRule({"-m", "conntrack", "--ctdir", "REPLY", "-j", "MARK", "--or-mark", hex(kReplyFlag)});
        captureRule({"-j", "NFQUEUE", "--queue-num", std::to_string(mSettings.captureQueueNum), "--queue-bypass"});
        for (const std::string& a : mSettings.excludeAddresses)
            out.push_back({ipt, "-w", kLockWaitSeconds, "-A", chain, outgoing ? "-d" : "-s", a, "-j", "RETURN"});
        for (std::uint16_t p : mSettings.excludePorts)
            for (const char* proto : {"tcp", "udp"})
                out.push_back({ipt, "-w", kLockWaitSeconds, "-A", chain, "-p", proto, "--dport", std::to_string(p), "-j",
                               "RETURN"});
        for (const char* proto : {"tcp", "udp"}) {
            std::vector<std::string> rule = {ipt, "-w", kLockWaitSeconds, "-A", chain, "-p", proto, "-m", "conntrack",
                                             "--ctstate", "NEW", "-j", "NFQUEUE", "--queue-num", queue};
            if (mSettings.failOpen) rule.push_back("--queue-bypass");
            out.push_back(std::move(rule));
        }
        out.push_back({ipt, "-w", kLockWaitSeconds, "-I", hookChain, "1", "-j", chain});
    };
    chainCommands(mSettings.chain + "-out", "OUTPUT", true);
    if (mSettings.incoming) chainCommands(mSettings.chain + "-in", "INPUT", false);
    if (mSettings.dropIpv6) {
        const std::string& ip6 = mSettings.ip6tables;
        const std::string chain = mSettings.chain + "-v6";
        out.push_back({ip6, "-w", kLockWaitSeconds, "-N", chain});
        out.push_back({ip6, "-w", kLockWaitSeconds, "-A", chain, "-o", "lo", "-j", "RETURN"});
        out.push_back({ip6, "-w", kLockWaitSeconds, "-A", chain, "-m", "conntrack", "--ctstate", "NEW", "-j", "DROP"});
        out.push_back({ip6, "-w", kLockWaitSeconds, "-I", "OUTPUT", "1", "-j", chain});
    }
    return out;
}

Result<void> NetfilterTable::install() {
    remove();
    for (const auto& argv : installCommands()) {
        std::string output;
        const int rc = run(argv, &output);
        if (rc != 0) {
            std::string line;
            for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
            while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
            remove();
            return Failure{line + ": " + (output.empty() ? "exit " + std::to_string(rc) : output)};
        }
    }
    return {};
}

void NetfilterTable::remove() {
    auto removeChain = [](const std::string& ipt, const std::string& chain, const char* hookChain) {
        // A jump may be there more than once (runs that crashed mid-install).
        for (int i = 0; i < 16; ++i)
            if (run({ipt, "-w", kLockWaitSeconds, "-D", hookChain, "-j", chain}) != 0) break;
        run({ipt, "-w", kLockWaitSeconds, "-F", chain});
        run({ipt, "-w", kLockWaitSeconds, "-X", chain});
    };
    removeChain(mSettings.iptables, mSettings.chain + "-out", "OUTPUT");
    removeChain(mSettings.iptables, mSettings.chain + "-in", "INPUT");
    removeChain(mSettings.ip6tables, mSettings.chain + "-v6", "OUTPUT");
}

}  // namespace tarvelle::kpeer
