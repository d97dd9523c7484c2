/*
 * Builds the peer's iptables chains and applies each table's set in one iptables-restore
 * transaction, with run() spawning every external command without a shell and collecting its
 * standard output and error together. ipv4Chains describes an OUTPUT chain, and an INPUT chain
 * when incoming is set; restoreInput turns them into restore text, first listing each hook chain
 * to add a missing jump or drop extra ones; installTable feeds that text in and turns a failure
 * into a message. install runs these in order, removes chains the settings no longer want, and on
 * any failure calls remove().
 */
#include "NetfilterTable.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

// Passed to posix_spawn so the child gets this process's environment.
extern char** environ;

namespace tarvelle::kpeer {

namespace {

// How long a command waits for the xtables lock.
constexpr const char* kLockWaitSeconds = "5";

// Fixed-width mark text for iptables, e.g. hex(kAllowedFlag) gives "0x80000000".
std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

}  // namespace

int NetfilterTable::run(const std::vector<std::string>& argv, std::string* output, const std::string* input) {
    int pipeFds[2];
    // With O_CLOEXEC the original pipe descriptors close in the child on exec; only the dup2
    // copies survive as its standard streams.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    int inFds[2] = {-1, -1};
    if (input && ::pipe2(inFds, O_CLOEXEC) != 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Without input the child reads /dev/null, so a program that asks for input sees end of file
    // at once.
    if (input)
        posix_spawn_file_actions_adddup2(&actions, inFds[0], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    // Standard error goes into the same pipe, so a failed command's message reaches output and
    // installTable's failure text.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // rc is an error number returned by posix_spawn, not errno; nonzero means no child exists and
    // the input is not written.
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (input) {
        ::close(inFds[0]);
        // Small enough for the pipe: the program reads it all before it answers.
        for (std::size_t at = 0; rc == 0 && at < input->size();) {
            const ssize_t n = ::write(inFds[1], input->data() + at, input->size() - at);
            if (n < 0 && errno == EINTR) continue;
            // A zero or failed write stops writing; closing the pipe then shows the child end of
            // file.
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::close(inFds[1]);
    }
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
            // Output is kept up to about 4 KiB (a chunk begun below 4096 is appended whole), but
            // reading goes on so the child never blocks on a full pipe.
            if (got.size() < 4096) got.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    // The child is always reaped, retrying when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output) *output = got;
    // A child ended by a signal is reported as -1, like one that never started.
    if (!WIFEXITED(status)) return -1;
    // Exit status 127 with nothing printed gets the same text as a failed start.
    if (WEXITSTATUS(status) == 127 && output && got.empty()) *output = argv[0] + ": cannot start";
    return WEXITSTATUS(status);
}

// Each chain's rule order matters: packets sent back with a reset or allowed mark are handled
// first, then capture copies, then exclusions, and only then are new TCP and UDP connections
// queued.
std::vector<NetfilterTable::Chain> NetfilterTable::ipv4Chains() const {
    const std::string queue = std::to_string(mSettings.queueNum);
    std::vector<Chain> out;
    auto chain = [&](const std::string& name, const std::string& hook, bool outgoing) {
        Chain c{name, hook, {}};
        // A denied TCP connection comes back marked and is answered with a reset.
        c.rules.push_back({"-p", "tcp", "-m", "mark", "--mark", hex(kResetMark), "-j", "REJECT", "--reject-with",
                           "tcp-reset"});
        const std::string allowed = hex(kAllowedFlag) + "/" + hex(kAllowedFlag);
        // CONNMARK sets the connection mark to the packet mark with the allowed bit cleared: the
        // full ctmask replaces every bit, leaving the rule id and any flags below.
        c.rules.push_back({"-m", "mark", "--mark", allowed, "-j", "CONNMARK", "--save-mark", "--nfmask",
                           hex(~kAllowedFlag), "--ctmask", "0xffffffff"});
        c.rules.push_back({"-m", "mark", "--mark", allowed, "-j", "ACCEPT"});
        // Later packets of a capturing connection: the rule's id and the
        // packet's direction into its mark, then a copy to the capture queue.
        // A loopback packet passes both chains; it is copied going out only.
        const std::string capture = hex(kCaptureFlag) + "/" + hex(kCaptureFlag);
        std::vector<std::string> match = {"-m", "connmark", "--mark", capture};
        // The incoming chain's capture rules skip lo, so a loopback packet is copied once.
        if (!outgoing) match.insert(match.begin(), {"!", "-i", "lo"});
        auto captureRule = [&](std::vector<std::string> tail) {
            std::vector<std::string> rule = match;
            rule.insert(rule.end(), tail.begin(), tail.end());
            c.rules.push_back(std::move(rule));
        };
        // The connection mark goes back into the packet mark, so the capture reader sees the rule
        // id and flags.
        captureRule({"-j", "CONNMARK", "--restore-mark"});
        captureRule({"-m", "conntrack", "--ctdir", "REPLY", "-j", "MARK", "--or-mark", hex(kReplyFlag)});
        // With --queue-bypass, packets pass when no program is bound to the capture queue.
        captureRule({"-j", "NFQUEUE", "--queue-num", std::to_string(mSettings.captureQueueNum), "--queue-bypass"});
        for (const std::string& a : mSettings.excludeAddresses)
            c.rules.push_back({outgoing ? "-d" : "-s", a, "-j", "RETURN"});
        for (std::uint16_t p : mSettings.excludePorts)
            for (const char* proto : {"tcp", "udp"})
                c.rules.push_back({"-p", proto, "--dport", std::to_string(p), "-j", "RETURN"});
        for (const char* proto : {"tcp", "udp"}) {
            std::vector<std::string> rule = {"-p", proto, "-m", "conntrack", "--ctstate", "NEW", "-j", "NFQUEUE",
                                             "--queue-num", queue};
            // In the open fail mode new connections pass unqueued when no reader is bound; without
            // it they are dropped.
            if (mSettings.failOpen) rule.push_back("--queue-bypass");
            c.rules.push_back(std::move(rule));
        }
        out.push_back(std::move(c));
    };
    chain(mSettings.chain + "-out", "OUTPUT", true);
    if (mSettings.incoming) chain(mSettings.chain + "-in", "INPUT", false);
    return out;
}

// A ":NAME" line with --noflush creates the chain, or empties an existing one before its rules are
// appended.
std::string NetfilterTable::restoreInput(const std::string& ipt, const std::vector<Chain>& chains) const {
    std::string in = "*filter\n";
    for (const Chain& c : chains) in += ":" + c.name + " - [0:0]\n";
    for (const Chain& c : chains)
        for (const auto& rule : c.rules) {
            in += "-A " + c.name;
            for (const std::string& a : rule) in += " " + a;
            in += "\n";
        }
    for (const Chain& c : chains) {
        // One jump: a run that crashed while installing may have left more,
        // and the one that stays keeps its place.
        std::string listed;
        // A failed listing is empty and counts as no jump.
        run({ipt, "-w", kLockWaitSeconds, "-S", c.hook}, &listed);
        const std::string jump = "-A " + c.hook + " -j " + c.name + "\n";
        std::size_t jumps = 0;
        for (auto at = listed.find(jump); at != std::string::npos; at = listed.find(jump, at + 1))
            if (at == 0 || listed[at - 1] == '\n') ++jumps;
        // Position 1 puts the jump ahead of the hook chain's other rules.
        if (jumps == 0) in += "-I " + c.hook + " 1 -j " + c.name + "\n";
        for (; jumps > 1; --jumps) in += "-D " + c.hook + " -j " + c.name + "\n";
    }
    return in + "COMMIT\n";
}

Result<void> NetfilterTable::installTable(const std::string& ipt, const std::vector<Chain>& chains) const {
    // One transaction: the chains a killed run left keep queueing until
    // their new rules take over.
    const std::string input = restoreInput(ipt, chains);
    std::string output;
    // --noflush leaves every other rule of the filter table as it is.
    const int rc = run({ipt + "-restore", "-w", kLockWaitSeconds, "--noflush"}, &output, &input);
    if (rc == 0) return {};
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    return Failure{ipt + "-restore: " + (output.empty() ? "exit " + std::to_string(rc) : output)};
}

Result<void> NetfilterTable::install() {
    Result<void> installed = installTable(mSettings.iptables, ipv4Chains());
    // A chain for incoming connections from a run with incoming on is removed when it is now off.
    if (installed && !mSettings.incoming) removeChain(mSettings.iptables, mSettings.chain + "-in", "INPUT");
    if (installed && mSettings.dropIpv6) {
        // IPv6 gets one chain: loopback passes, and every other new outgoing IPv6 connection is
        // dropped.
        installed = installTable(mSettings.ip6tables, {Chain{mSettings.chain + "-v6",
                                                             "OUTPUT",
                                                             {{"-o", "lo", "-j", "RETURN"},
                                                              {"-m", "conntrack", "--ctstate", "NEW", "-j", "DROP"}}}});
    } else if (installed) {
        removeChain(mSettings.ip6tables, mSettings.chain + "-v6", "OUTPUT");
    }
    // A failure in either table removes everything, including an IPv4 set that went in.
    if (!installed) remove();
    return installed;
}

void NetfilterTable::removeChain(const std::string& ipt, const std::string& chain, const char* hook) {
    // A jump may be there more than once (runs that crashed mid-install).
    for (int i = 0; i < 16; ++i)
        if (run({ipt, "-w", kLockWaitSeconds, "-D", hook, "-j", chain}) != 0) break;
    // The chain is flushed before -X deletes it, which needs it empty and unreferenced; failures
    // are ignored.
    run({ipt, "-w", kLockWaitSeconds, "-F", chain});
    run({ipt, "-w", kLockWaitSeconds, "-X", chain});
}

void NetfilterTable::remove() {
    removeChain(mSettings.iptables, mSettings.chain + "-out", "OUTPUT");
    removeChain(mSettings.iptables, mSettings.chain + "-in", "INPUT");
    removeChain(mSettings.ip6tables, mSettings.chain + "-v6", "OUTPUT");
}

}  // namespace tarvelle::kpeer
