/*
 * Runs the tarvelle-priv binary as a child process with chosen argument lists, then checks its
 * exit status, its standard error and the files it touched. TarvellePrivTest works for any user:
 * it gives a temporary root, a launch list whose label is not a known job, and a victim file whose
 * text must survive every refused verb. PrivTrustTest runs only as root and adds copies of the
 * helper in payload folders, programs with a chosen owner and mode, the three job lists and
 * pidfiles. A refusal must exit 2 with "tarvelle-priv: refused: " on standard error and only the
 * 4-byte pid on standard output; a failing step exits 1, and a tool's own status passes through.
 * One more test parses the polkit policy file that decides which verbs ask for a password.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "support/ChildProcesses.h"
#include "support/TestSupport.h"
#include "client/Paths.h"

using namespace tarvelle;
using namespace tarvelle::test;
using ::testing::HasSubstr;

namespace {

// Fixture for checks that any user can run: the verbs are refused on their arguments alone, before
// any ownership check that needs root.
class TarvellePrivTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(Paths::launchDaemonsDir());
        // This list sits in the launch daemons folder, so it passes the folder check, but its
        // label "vantorial.tarvelle.test" is none of the three job labels that jobs() writes.
        mPlist = Paths::launchDaemonsDir() + "/vantorial.tarvelle.test.plist";
        writeFile(mPlist, launchPlist("vantorial.tarvelle.test", {"/bin/true"}, false));
        // The victim lies under the temporary root, outside the installed layout; tests point
        // paths and links at it and then expect "keep me" to be unchanged.
        mVictim = (mRoot.path() / "victim").string();
        writeFile(mVictim, "keep me");
    }
    // Runs the helper binary from the build rather than a payload copy, with its path put in as
    // argv[0].
    RunResult priv(std::vector<std::string> args) {
        args.insert(args.begin(), TARVELLE_PRIV_BIN);
        return run(args);
    }
    // Its own pid comes first on standard output, and nothing else comes there.
    static void expectPidOnly(const RunResult& r) { EXPECT_EQ(r.out.size(), 4u); }

    TempRoot mRoot;
    std::string mPlist;
    std::string mVictim;
};

// A uid other than root, used as the owner of files and pidfiles that the helper must refuse.
constexpr uid_t kNobody = 65534;

// Fixtures for the checks that decide what root may trust: files owned by root
// and by another user, so they need a test running as root.
class PrivTrustTest : public TarvellePrivTest {
protected:
    // Chowning files to root and to kNobody needs root, so the whole fixture skips otherwise; the
    // base SetUp still runs after the check.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs files owned by root and by another user";
        TarvellePrivTest::SetUp();
        // The copied helpers find the framework library of the build.
        if (const char* old = std::getenv("LD_LIBRARY_PATH")) mOldLibraryPath = old;
        ::setenv("LD_LIBRARY_PATH", TARVELLE_CORE_LIB_DIR, 1);
        // The default payload folder: root-owned, mode 0755, holding its own copy of the helper.
        mPayload = payload("payload");
    }
    // Puts LD_LIBRARY_PATH back as SetUp found it; an empty mOldLibraryPath means it was unset
    // before, so it is unset again.
    void TearDown() override {
        if (mOldLibraryPath)
            ::setenv("LD_LIBRARY_PATH", mOldLibraryPath->c_str(), 1);
        else
            ::unsetenv("LD_LIBRARY_PATH");
    }
    // A payload folder under the temporary root holding its own copy of the helper.
    std::string payload(const std::string& relative) {
        // The copy verb judges its source against the folder the running helper lies in. Each
        // payload therefore needs its own copy of the binary: a group-writable payload is refused
        // with that folder's own path in the reason.
        const fs::path dir = mRoot.path() / relative;
        fs::create_directories(dir);
        ::chmod(dir.c_str(), 0755);
        // copy_file with default options fails if the target exists, so each relative name may be
        // used once per test.
        fs::copy_file(TARVELLE_PRIV_BIN, dir / "tarvelle-priv");
        ::chmod((dir / "tarvelle-priv").c_str(), 0755);
        return dir.string();
    }
    // Runs the helper copy inside payloadDir, so that folder is the payload the copy verb checks
    // against.
    RunResult privFrom(const std::string& payloadDir, std::vector<std::string> args) {
        args.insert(args.begin(), payloadDir + "/tarvelle-priv");
        return run(args);
    }
    // A root-owned program, or one of another owner or mode.
    std::string program(const std::string& relative, uid_t owner = 0, mode_t mode = 0755) {
        // chmod repeats the mode after chown, so the file ends up with exactly the bits asked for,
        // for example 0775 for a group-writable program, whatever writeFile and chown left.
        const std::string path = (mRoot.path() / relative).string();
        writeFile(path, "#!/bin/sh\n", mode);
        EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
        ::chmod(path.c_str(), mode);
        return path;
    }
    // The three known jobs, each list naming a trusted program unless told otherwise.
    void jobs(const std::string& daemonProgram = {}, const std::string& whichprocdLabel = "vantorial.tarvelle.whichprocd") {
        ::chmod(Paths::launchDaemonsDir().c_str(), 0755);
        // The daemon list names daemonProgram, or a new root-owned bin/tarvelled when it is empty.
        // Passing another whichprocdLabel makes that list's Label disagree with its file name.
        writeFile(Paths::daemonPlist(),
                  launchPlist("vantorial.tarvelle.daemon", {daemonProgram.empty() ? program("bin/tarvelled") : daemonProgram}, false));
        writeFile(Paths::whichprocdPlist(), launchPlist(whichprocdLabel, {program("bin/whichprocd")}, false));
        writeFile(Paths::kpeerPlist(), launchPlist("vantorial.tarvelle.kpeer", {program("bin/tarvelle-kpeer")}, false));
    }
    // The pidfile's first line is the pid the kill verb checks. Its owner is chosen so a test can
    // give the file to kNobody, which the helper must not accept as a record.
    void recordPid(const std::string& label, pid_t pid, uid_t owner = 0) {
        const std::string pidfile = Paths::pidFile(label);
        writeFile(pidfile, std::to_string(pid) + "\n12345\n");
        fs::permissions(Paths::runDir(), fs::perms(0755));
        EXPECT_EQ(::chown(pidfile.c_str(), owner, 0), 0);
    }

    // Default payload folder made in SetUp and used by most privFrom calls.
    std::string mPayload;
    // LD_LIBRARY_PATH as it was before SetUp; empty when it was not set.
    std::optional<std::string> mOldLibraryPath;
};

}  // namespace

// Each verb that could run a command of the caller's choosing as root is held to
// what the installation itself put there.
TEST_F(PrivTrustTest, RefusesWhatRootCannotTrust) {
    // A root-owned program outside every payload folder: both a copy source and the target of the
    // link-out symlink.
    const std::string outside = program("outside/tool");
    // Three payloads that each break one rule: group-writable (0775), inside a folder anyone may
    // write (0777 "open"), and owned by kNobody.
    const std::string groupWritable = payload("group-writable");
    ::chmod(groupWritable.c_str(), 0775);
    const std::string openParent = payload("open/payload");
    ::chmod((mRoot.path() / "open").c_str(), 0777);
    const std::string notRoots = payload("not-roots");
    ASSERT_EQ(::chown(notRoots.c_str(), kNobody, 0), 0);
    // Each bad payload gets a plain tool file, so only the folder check can refuse its copy.
    for (const auto& dir : {groupWritable, openParent, notRoots}) writeFile(dir + "/tool", "tool");
    writeFile(mPayload + "/tool", "tool");
    // In the default payload, others-tool belongs to kNobody and the bundle's Info.plist is 0666,
    // so a payload that is fine as a folder still has items that must be refused.
    writeFile(mPayload + "/others-tool", "tool");
    ASSERT_EQ(::chown((mPayload + "/others-tool").c_str(), kNobody, 0), 0);
    writeFile(mPayload + "/Open.bundle/Contents/Info.plist", "info", 0666);
    fs::create_symlink(outside, mPayload + "/link-out");
    fs::create_directories(Paths::utilitiesDir());
    const std::string dest = Paths::utilitiesDir() + "/tool";
    // A live process that no pidfile names at first; the kill cases then record it in different
    // ways.
    const tarvelle::test::SpawnedChild sleeper("/bin/sleep", {"sleep", "3600"});

    // arrange runs just before the helper and may rewrite the job lists. payload picks which
    // helper copy runs. reason is a substring that standard error must contain, after the refusal
    // prefix.
    const struct {
        const char* what;
        std::function<void()> arrange;
        std::string payload;
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {"copy from outside the payload", [] {}, mPayload, {"copy", "--", outside, dest}, "not in the installer's payload folder"},
        {"copy through a link out of the payload", [] {}, mPayload, {"copy", "--", mPayload + "/link-out", dest},
         "not in the installer's payload folder"},
        {"copy from a group-writable payload", [] {}, groupWritable, {"copy", "--", groupWritable + "/tool", dest},
         "payload folder cannot be trusted: " + groupWritable + ": writable by group or others"},
        {"copy from a payload in a folder anyone may change", [] {}, openParent, {"copy", "--", openParent + "/tool", dest},
         "payload folder cannot be trusted: " + (mRoot.path() / "open").string() + ": writable by group or others"},
        {"copy from a payload not owned by root", [] {}, notRoots, {"copy", "--", notRoots + "/tool", dest}, "not owned by root"},
        {"copy of a payload file not owned by root", [] {}, mPayload, {"copy", "--", mPayload + "/others-tool", dest},
         "others-tool: not owned by root"},
        {"copy of a bundle with a file anyone may change", [] {}, mPayload,
         {"copy", "--", mPayload + "/Open.bundle", Paths::pluginsDir() + "/Open.bundle"}, "Info.plist: writable by group or others"},
        {"copy to outside the layout", [] {}, mPayload, {"copy", "--", mPayload + "/tool", (mRoot.path() / "tool").string()},
         "outside the installed layout"},
        {"load of an unknown label", [this] { jobs(); }, mPayload, {"launchctl", "load", mPlist},
         "not the property list of a known job"},
        {"load of a known list with another label", [this] { jobs({}, "vantorial.tarvelle.test"); }, mPayload,
         {"launchctl", "load", Paths::whichprocdPlist()}, "Label is not vantorial.tarvelle.whichprocd"},
        {"load of a list naming a program not owned by root", [this] { jobs(program("bin/mine", kNobody)); }, mPayload,
         {"launchctl", "load", Paths::daemonPlist()}, "bin/mine: not owned by root"},
        {"load of a list naming a writable program", [this] { jobs(program("bin/shared", 0, 0775)); }, mPayload,
         {"launchctl", "unload", Paths::daemonPlist()}, "bin/shared: writable by group or others"},
        {"load of a list naming a program in a folder anyone may change",
         [this] {
             // tarvelled itself is root-owned 0755, but its folder "drop" becomes 0777, so the
             // check goes up the folders that lead to a listed program.
             jobs(program("drop/tarvelled"));
             ::chmod((mRoot.path() / "drop").c_str(), 0777);
         },
         mPayload, {"launchctl", "load", Paths::daemonPlist()}, "drop: writable by group or others"},
        {"load of a list anyone may change",
         [this] {
             // All three lists are written correctly, then the kpeer list alone becomes 0666;
             // "kpeer load" names no path, yet that list is still checked.
             jobs();
             ::chmod(Paths::kpeerPlist().c_str(), 0666);
         },
         mPayload, {"kpeer", "load"}, "kpeer.plist: writable by group or others"},
        {"kill of a pid not in a pidfile", [this] { jobs("/bin/sleep"); }, mPayload, {"kill", std::to_string(sleeper.pid()), "0"},
         "is not recorded as a running job"},
        {"kill of a pid recorded by a pidfile root did not write",
         [&, this] {
             // The daemon list names /bin/sleep and the pidfile names the sleeper, but the pidfile
             // belongs to kNobody. The expected message is the one for "no pidfile at all", so a
             // record not owned by root counts as no record.
             jobs("/bin/sleep");
             recordPid("vantorial.tarvelle.daemon", sleeper.pid(), kNobody);
         },
         mPayload, {"kill", std::to_string(sleeper.pid()), "0"}, "is not recorded as a running job"},
        {"kill of a recycled pid running another program",
         [&, this] {
             // The pidfile is root's and names the sleeper, but the daemon list now names
             // bin/tarvelled. The running program has to match the list, not just the pid.
             jobs();
             recordPid("vantorial.tarvelle.daemon", sleeper.pid());
         },
         mPayload, {"kill", std::to_string(sleeper.pid()), "0"}, "is not vantorial.tarvelle.daemon's program"},
    };
    // Cases run in order and share the files on disk; each arrange rewrites what its case depends
    // on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        const auto r = privFrom(c.payload, c.args);
        // Exit 2 is the refusal status that main returns when PrivVerbs::check gives no verb.
        EXPECT_TRUE(r.exitedWith(2)) << r.status << " " << r.err;
        EXPECT_THAT(r.err, HasSubstr(std::string("tarvelle-priv: refused: ")));
        EXPECT_THAT(r.err, HasSubstr(c.reason));
        // Even a refusal writes the pid first and nothing after it on standard output.
        expectPidOnly(r);
        // Clears the daemon pidfile so a record made for one kill case cannot satisfy the next
        // one.
        fs::remove(Paths::pidFile("vantorial.tarvelle.daemon"));
    }
    // No refused copy may have written its destination, not even partly.
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(Paths::pluginsDir() + "/Open.bundle"));
    EXPECT_FALSE(fs::exists(mRoot.path() / "tool"));
}

// Root-run test showing that the same checks pass for files laid out the way an installation puts
// them.
TEST_F(PrivTrustTest, AcceptsWhatTheInstallationPutInPlace) {
    // Copies from the payload, a file and a folder.
    writeFile(mPayload + "/tool", "new tool");
    // A folder source: the copy verb takes whole bundles as well as single files.
    writeFile(mPayload + "/Tarvelle.bundle/Contents/Info.plist", "info");
    fs::create_directories(Paths::utilitiesDir());
    fs::create_directories(Paths::pluginsDir());
    auto r = privFrom(mPayload, {"copy", "--", mPayload + "/tool", Paths::utilitiesDir() + "/tool"});
    EXPECT_TRUE(r.exitedWith(0)) << r.err;
    EXPECT_EQ(readFile(Paths::utilitiesDir() + "/tool"), "new tool");
    // Copies the bundle into the plugins folder; the destination name matches the source name.
    r = privFrom(mPayload, {"copy", "--", mPayload + "/Tarvelle.bundle", Paths::pluginsDir() + "/Tarvelle.bundle"});
    EXPECT_TRUE(r.exitedWith(0)) << r.err;
    EXPECT_EQ(readFile(Paths::pluginsDir() + "/Tarvelle.bundle/Contents/Info.plist"), "info");

    // Loads and unloads of the known jobs reach the launchd stand-in.
    const std::string record = (mRoot.path() / "called").string();
    writeFile(Paths::launchctlProgram(), "#!/bin/sh\necho \"$*\" >> " + record + "\n", 0755);
    jobs("/bin/sleep");  // a program through a root-owned link (/bin), as on merged-/usr systems
    // "kpeer load" takes no path operand; the record shows it becomes a launchctl load of the
    // kpeer list.
    for (const auto& args : std::vector<std::vector<std::string>>{{"launchctl", "load", Paths::daemonPlist()},
                                                                   {"launchctl", "unload", Paths::whichprocdPlist()},
                                                                   {"kpeer", "load"}}) {
        r = privFrom(mPayload, args);
        EXPECT_TRUE(r.exitedWith(0)) << r.err;
    }
    // One line per call in call order: daemon load, whichprocd unload, then kpeer load.
    EXPECT_EQ(readFile(record), "load " + Paths::daemonPlist() + "\nunload " + Paths::whichprocdPlist() + "\nload " +
                                    Paths::kpeerPlist() + "\n");

    // A signal reaches a job's recorded process.
    tarvelle::test::SpawnedChild job("/bin/sleep", {"sleep", "3600"});
    // The pidfile is root's and the daemon list names /bin/sleep, the program of the recorded
    // process, so kill is accepted.
    recordPid("vantorial.tarvelle.daemon", job.pid());
    // Signal 0 only tests that the process can be signalled; the sleeper keeps running for the
    // SIGTERM step.
    r = privFrom(mPayload, {"kill", std::to_string(job.pid()), "0"});
    EXPECT_TRUE(r.exitedWith(0)) << r.err;
    // The signal travels as its decimal number, SIGTERM's value on this platform.
    r = privFrom(mPayload, {"kill", std::to_string(job.pid()), std::to_string(SIGTERM)});
    EXPECT_TRUE(r.exitedWith(0)) << r.err;
    const int status = job.reap();
    // The reaped status proves the helper delivered SIGTERM itself and the sleeper did not exit on
    // its own.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// Runs the build helper as any user, so every refusal here comes from the argument checks alone.
TEST_F(TarvellePrivTest, RefusesAnythingOutsideItsVocabulary) {
    const std::string dir = Paths::launchDaemonsDir();
    // A link inside the launch daemons folder whose target is the victim outside it; loading
    // through the link must be refused.
    fs::create_symlink(mVictim, dir + "/link.plist");
    // Covers no verb, unknown and wrongly cased verbs, missing operands, unknown subverbs, paths
    // escaping by "..", links or relative names, shell metacharacters, folders, a runflag value
    // other than lowercase true/false, kill pids -1, 0 and 1, an unknown authorize action, and
    // copy, remove and mkdir outside the layout.
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"sh", "-c", "true"},
        {"LAUNCHCTL", "load", mPlist},
        {"launchctl", "load"},
        {"launchctl", "start", mPlist},
        {"launchctl", "load", mVictim},                            // outside the folder
        {"launchctl", "load", dir + "/../LaunchDaemons/vantorial.tarvelle.test.plist"},
        {"launchctl", "load", dir + "/link.plist"},                // a link out of the folder
        {"launchctl", "load", "vantorial.tarvelle.test.plist"},    // relative
        {"launchctl", "load", mPlist + ";touch " + mVictim + "2"},  // shell metacharacters
        {"launchctl", "load", "$(touch " + mVictim + "3)"},
        {"launchctl", "load", dir},                                // a folder
        {"kpeer", "start"},
        {"runflag", mPlist, "TRUE"},
        {"runflag", mVictim, "true"},
        {"kill", "-1", "0"},
        {"kill", "0", "0"},
        {"kill", "1", "0"},
        {"kill", "123", "999"},
        {"kill", "123"},
        {"authorize", "123", "deauth"},
        {"copy", "--", mVictim, (mRoot.path() / "copied").string()},     // destination outside the layout
        {"copy", "--", mVictim, Paths::supportDir() + "/../../copied"},
        {"remove", "--", mVictim},
        {"remove", "--", "relative/path"},
        {"mkdir", "--", (mRoot.path() / "made").string()},
    };
    // Each refusal must exit 2 with the prefix and leave only the pid on standard output.
    for (const auto& args : refused) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto r = priv(args);
        EXPECT_TRUE(r.exitedWith(2)) << r.status;
        EXPECT_THAT(r.err, HasSubstr("tarvelle-priv: refused: "));
        expectPidOnly(r);
    }
    EXPECT_EQ(readFile(mVictim), "keep me");
    // The "2" and "3" files would exist only if a shell had read ";touch" or "$(touch ...)"; the
    // verbs run without one.
    EXPECT_FALSE(fs::exists(mVictim + "2"));
    EXPECT_FALSE(fs::exists(mVictim + "3"));
    EXPECT_FALSE(fs::exists(mRoot.path() / "copied"));
    EXPECT_FALSE(fs::exists(mRoot.path() / "made"));
}

TEST_F(PrivTrustTest, InstallerStepsStayInTheLayout) {
    const std::string utilities = Paths::utilitiesDir();
    // mkdir of a folder in the layout succeeds and, like every verb, writes only the pid to
    // standard output.
    auto r = privFrom(mPayload, {"mkdir", "--", utilities});
    EXPECT_TRUE(r.exitedWith(0)) << r.err;
    expectPidOnly(r);
    EXPECT_TRUE(fs::is_directory(utilities));

    // A file replaces the installed one; a folder is copied whole.
    const std::string source = mPayload + "/runflag";
    writeFile(source, "keep me");
    writeFile(utilities + "/runflag", "old");
    // The payload file overwrites the existing "old" copy in place.
    EXPECT_TRUE(privFrom(mPayload, {"copy", "--", source, utilities + "/runflag"}).exitedWith(0));
    EXPECT_EQ(readFile(utilities + "/runflag"), "keep me");
    const std::string bundle = mPayload + "/Tarvelle.bundle";
    writeFile(bundle + "/Contents/Info.plist", "info");
    EXPECT_TRUE(privFrom(mPayload, {"mkdir", "--", Paths::pluginsDir()}).exitedWith(0));
    EXPECT_TRUE(privFrom(mPayload, {"copy", "--", bundle, Paths::pluginsDir() + "/Tarvelle.bundle"}).exitedWith(0));
    EXPECT_EQ(readFile(Paths::pluginsDir() + "/Tarvelle.bundle/Contents/Info.plist"), "info");

    EXPECT_TRUE(privFrom(mPayload, {"remove", "--", Paths::pluginsDir() + "/Tarvelle.bundle"}).exitedWith(0));
    EXPECT_FALSE(fs::exists(Paths::pluginsDir() + "/Tarvelle.bundle"));
    // The test makes polkit's own folder; the helper may write only the one policy file inside it.
    fs::create_directories(fs::path(Paths::polkitPolicyFile()).parent_path());  // polkit's own folder
    EXPECT_TRUE(privFrom(mPayload, {"copy", "--", source, Paths::polkitPolicyFile()}).exitedWith(0));
    // Same folder, another name: only the exact policy file path is in the layout there, so this
    // is a refusal (2), not a failure (1).
    EXPECT_TRUE(privFrom(mPayload, {"copy", "--", source, Paths::polkitPolicyFile() + ".extra"}).exitedWith(2));

    // A failing step fails the helper.
    r = privFrom(mPayload, {"copy", "--", source, Paths::rulesDir() + "/no/such/folder/file"});
    EXPECT_TRUE(r.exitedWith(1));
    EXPECT_THAT(r.err, HasSubstr("tarvelle-priv: copy failed"));
}

TEST_F(PrivTrustTest, RunsTheInstalledToolsWithTheirArguments) {
    // Stand-ins that record how they were called.
    const std::string record = (mRoot.path() / "called").string();
    for (const auto& tool : {Paths::launchctlProgram(), Paths::runflagProgram(), Paths::authorizeProgram()})
        writeFile(tool, "#!/bin/sh\necho \"$0 $*\" >> " + record + "\nexit 0\n", 0755);
    // The launchctl and kpeer verbs accept only the known job lists, so these must exist and be
    // root's.
    jobs();

    // The table mixes path operands with fixed words. runflag takes the test list even though its
    // label is unknown: it needs only a list in the launch daemons folder.
    for (const auto& args : std::vector<std::vector<std::string>>{{"launchctl", "load", Paths::daemonPlist()},
                                                                   {"kpeer", "unload"},
                                                                   {"runflag", mPlist, "false"},
                                                                   {"authorize", "4321", "auth"}}) {
        const auto r = priv(args);
        EXPECT_TRUE(r.exitedWith(0)) << r.err;
        expectPidOnly(r);
    }
    // "kpeer unload" arrives as launchctl unload of the kpeer list; every other verb passes its
    // operands through unchanged.
    EXPECT_EQ(readFile(record), Paths::launchctlProgram() + " load " + Paths::daemonPlist() + "\n" +
                                    Paths::launchctlProgram() + " unload " + Paths::kpeerPlist() + "\n" +
                                    Paths::runflagProgram() + " " + mPlist + " false\n" +
                                    Paths::authorizeProgram() + " 4321 auth\n");

    // The tool's status is the helper's; a missing tool is a failure.
    writeFile(Paths::authorizeProgram(), "#!/bin/sh\nexit 3\n", 0755);
    EXPECT_TRUE(priv({"authorize", "1", "auth"}).exitedWith(3));
    fs::remove(Paths::runflagProgram());
    // With the runflag program gone, the run fails with exit 1 and the system's ENOENT text on
    // standard error.
    const auto r = priv({"runflag", mPlist, "true"});
    EXPECT_TRUE(r.exitedWith(1));
    EXPECT_THAT(r.err, HasSubstr("No such file"));
}

// pkexec picks the first action whose program and first argument match, in no set
// order: every action must name its verb. The installer's verbs and the group ask
// every time; the switch's fixed, checked verbs keep the authentication and each
// implies the others, so one password serves a whole switch of the firewall.
TEST(PrivPolicyTest, InstallVerbsAskEveryTimeSwitchVerbsOnce) {
    ::unsetenv("TARVELLE_ROOT");
    // TARVELLE_ROOT was cleared just above, so Paths::privHelper() below gives the path the
    // installed policy names, not one under a test root.
    const std::string policy = readFile(std::string(TARVELLE_DATA_DIR) + "/vantorial.tarvelle.priv.policy");
    // Returns the text between the first open at or after from and the next close, or "" if either
    // is missing. For example, between("<a>x</a>", "<a>", "</a>") is "x". A missing element and an
    // empty element both read as "".
    auto between = [](const std::string& text, const std::string& open, const std::string& close, size_t from = 0) {
        const size_t start = text.find(open, from);
        if (start == std::string::npos) return std::string();
        const size_t end = text.find(close, start + open.size());
        return end == std::string::npos ? std::string() : text.substr(start + open.size(), end - start - open.size());
    };
    std::map<std::string, std::string> activeByVerb;  // argv1 -> allow_active
    std::map<std::string, std::string> idByVerb;
    std::map<std::string, std::set<std::string>> impliedByVerb;
    // Visits each "<action " in turn; searching from at + 1 moves on to the next action.
    for (size_t at = policy.find("<action "); at != std::string::npos; at = policy.find("<action ", at + 1)) {
        // The action's text starts at its attributes, so its first id=" is the action's own id.
        const std::string action = between(policy, "<action ", "</action>", at);
        SCOPED_TRACE(action.substr(0, action.find('>')));
        EXPECT_EQ(between(action, "<annotate key=\"org.freedesktop.policykit.exec.path\">", "</annotate>"),
                  Paths::privHelper());
        // An empty argv1 means the action has no verb annotation; pkexec would then match that
        // action for every verb.
        const std::string verb = between(action, "<annotate key=\"org.freedesktop.policykit.exec.argv1\">", "</annotate>");
        ASSERT_FALSE(verb.empty()) << "an action without its verb would match every verb";
        // Sessions that are inactive or not local are always asked, whatever the verb.
        EXPECT_EQ(between(action, "<allow_any>", "</allow_any>"), "auth_admin");
        EXPECT_EQ(between(action, "<allow_inactive>", "</allow_inactive>"), "auth_admin");
        // emplace's .second is false for a verb seen before, so two actions naming one verb fail
        // here.
        EXPECT_TRUE(activeByVerb.emplace(verb, between(action, "<allow_active>", "</allow_active>")).second) << verb;
        idByVerb[verb] = between(action, "id=\"", "\"");
        // The imply annotation holds ids separated by blanks; extracting with >> splits them on
        // whitespace.
        std::istringstream implied(between(action, "<annotate key=\"org.freedesktop.policykit.imply\">", "</annotate>"));
        for (std::string id; implied >> id;) impliedByVerb[verb].insert(id);
    }
    // The runflag action carries the plain helper id.
    EXPECT_EQ(idByVerb["runflag"], "vantorial.tarvelle.priv");
    const std::map<std::string, std::string> expected = {
        {"copy", "auth_admin"},           {"remove", "auth_admin"},    {"mkdir", "auth_admin"},
        {"group", "auth_admin"},          {"launchctl", "auth_admin_keep"}, {"kpeer", "auth_admin_keep"},
        {"runflag", "auth_admin_keep"},   {"kill", "auth_admin_keep"}, {"authorize", "auth_admin_keep"},
    };
    // Exact map equality: an extra verb, a missing verb or another allow_active value all fail.
    EXPECT_EQ(activeByVerb, expected);
    const std::vector<std::string> kept = {"launchctl", "kpeer", "runflag", "kill", "authorize"};
    // A kept verb must imply the ids of the other four kept verbs and not its own; launchctl, for
    // example, implies kpeer's, runflag's, kill's and authorize's. An auth_admin verb must imply
    // nothing, and impliedByVerb gives it an empty set.
    for (const auto& [verb, active] : expected) {
        SCOPED_TRACE(verb);
        std::set<std::string> others;
        if (active == "auth_admin_keep")
            for (const std::string& k : kept)
                if (k != verb) others.insert(idByVerb[k]);
        EXPECT_EQ(impliedByVerb[verb], others);
    }
}

namespace {

// The installer's path operands: bundle names with blanks and parentheses pass;
// "/", empty, "..", paths outside the layout and links out of it do not.
TEST_F(TarvellePrivTest, PathOperandsStayInTheLayout) {
    // escape points at the temporary root, outside the layout. victim-link points at the victim
    // file.
    fs::create_directories(Paths::pluginsDir());
    fs::create_symlink(mRoot.path(), Paths::pluginsDir() + "/escape");
    fs::create_symlink(mVictim, Paths::pluginsDir() + "/victim-link");
    // Blanks and parentheses in a bundle name must pass the installer verbs' path check.
    const std::string bundle = Paths::pluginsDir() + "/Plugin (Policydesk).bundle";
    // Rules these refusals show: a path operand must follow "--" and stand alone. It must not be
    // "/", empty, or the plugins folder itself with a trailing "/". It may not hold ".." or a
    // newline, or pass through a link. launchctl lists may not contain blanks. group takes one
    // numeric uid other than 0.
    const std::vector<std::vector<std::string>> refused = {
        {"remove", "--", "/"},
        {"remove", "--", ""},
        {"mkdir", "--", "/"},
        {"remove", "--", Paths::supportDir() + "/../tarvelle"},
        {"remove", "--", Paths::pluginsDir() + "/"},
        {"remove", "--", mVictim},
        {"remove", "--", Paths::pluginsDir() + "/escape/victim"},  // a link on the way out of the layout
        {"mkdir", "--", Paths::pluginsDir() + "/escape/made"},
        {"remove", bundle},                                        // no "--"
        {"remove", "--", bundle, bundle},
        {"mkdir", "--", Paths::pluginsDir() + "/line\nbreak"},
        {"launchctl", "load", Paths::launchDaemonsDir() + "/Plugin (X).plist"},  // blanks only for paths
        {"group", "someone"},
        {"group", "0"},
        {"group", "1", "2"},
    };
    // Only the status and the prefix are checked here; the reason differs from case to case.
    for (const auto& args : refused) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto r = priv(args);
        EXPECT_TRUE(r.exitedWith(2)) << r.status << r.err;
        EXPECT_THAT(r.err, HasSubstr("tarvelle-priv: refused: "));
    }
    EXPECT_EQ(readFile(mVictim), "keep me");
    EXPECT_FALSE(fs::exists(mRoot.path() / "made"));

    // Under pkexec only the asking user may join the group.
    {
        // EnvOverride sets PKEXEC_UID to 1 for this block, so "group 2" asks for a uid other than
        // the one pkexec reports and is refused.
        tarvelle::test::EnvOverride asker("PKEXEC_UID", "1");
        const auto r = priv({"group", "2"});
        EXPECT_TRUE(r.exitedWith(2));
        EXPECT_THAT(r.err, HasSubstr("only the user who asked"));
    }

    // Names with blanks and parentheses are made and removed; a link in the
    // layout is removed itself, never what it points to.
    EXPECT_TRUE(priv({"mkdir", "--", bundle + "/Contents"}).exitedWith(0));
    EXPECT_TRUE(fs::is_directory(bundle + "/Contents"));
    // remove takes a folder with everything in it.
    EXPECT_TRUE(priv({"remove", "--", bundle}).exitedWith(0));
    EXPECT_FALSE(fs::exists(bundle));
    // The link sits in the layout and is removed as itself. symlink_status proves the link is
    // gone, and the victim's text proves its target was left alone.
    EXPECT_TRUE(priv({"remove", "--", Paths::pluginsDir() + "/victim-link"}).exitedWith(0));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Paths::pluginsDir() + "/victim-link")));
    EXPECT_EQ(readFile(mVictim), "keep me");
}

// Removing the boot unit's wants link disables the unit first (systemctl, where
// the machine has it), and the link goes whether that worked or not. The run
// folder may be removed, but nothing is made or copied there.
TEST_F(TarvellePrivTest, RemovingTheBootLinkDisablesTheUnit) {
    // A wants link of the boot unit: removing it must first try to disable the unit.
    const std::string link = Paths::bootUnitWantsLink();
    // With the unit file present the disable can succeed; without it the link dangles and the
    // disable has nothing to act on.
    const struct {
        const char* what;
        bool unitPresent;
    } cases[] = {
        {"enabled unit", true},
        {"link left to a unit that is gone", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.unitPresent)
            writeFile(Paths::bootUnitFile(), readFile(std::string(TARVELLE_DATA_DIR) + "/tarvelle-launchctl-boot.service"));
        fs::create_directories(fs::path(link).parent_path());
        // An absolute target that need not exist; the link is removed either way.
        fs::create_symlink("/etc/systemd/system/tarvelle-launchctl-boot.service", link);
        // Exit 0 in both cases: whether the disable works or not, removing the link is still a
        // success.
        const auto r = priv({"remove", "--", link});
        EXPECT_TRUE(r.exitedWith(0)) << r.err;
        EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
        // Only the link goes; a present unit file stays in place.
        EXPECT_EQ(fs::exists(Paths::bootUnitFile()), c.unitPresent);
        fs::remove(Paths::bootUnitFile());
    }

    fs::create_directories(Paths::runDir());
    // A file inside the run folder shows that remove takes the folder whole, contents included.
    writeFile(Paths::runDir() + "/vantorial.tarvelle.kpeer.pid.lock", "");
    // The run folder accepts only removal: making something there is refused with 2.
    EXPECT_TRUE(priv({"mkdir", "--", Paths::runDir() + "/made"}).exitedWith(2));
    EXPECT_TRUE(priv({"remove", "--", Paths::runDir()}).exitedWith(0));
    EXPECT_FALSE(fs::exists(Paths::runDir()));
}

// A copy replaces the installed item whole, owned by root with the installation's
// modes, and a copy that fails leaves the installed item as it was.
TEST_F(PrivTrustTest, CopyReplacesWholeOrNotAtAll) {
    // Blanks and parentheses in the name, as in real plugin bundles.
    const std::string name = "Plugin (Socketlist).bundle";
    const std::string source = mPayload + "/" + name, dest = Paths::pluginsDir() + "/" + name;
    // Source modes are 0600 and 0700; after the copy they must read 0644 and 0755, so the source's
    // modes are not kept.
    writeFile(source + "/Contents/Info.plist", "new info", 0600);
    writeFile(source + "/Contents/Linux/Plugin (Socketlist).so", "new code", 0700);
    // An installed bundle with a stale file. The copy must replace the bundle, not merge into it,
    // so the stale file must be gone afterwards.
    writeFile(dest + "/Contents/Info.plist", "old info");
    writeFile(dest + "/Contents/stale", "from the old version");
    auto r = privFrom(mPayload, {"copy", "--", source, dest});
    ASSERT_TRUE(r.exitedWith(0)) << r.err;
    EXPECT_EQ(readFile(dest + "/Contents/Info.plist"), "new info");
    EXPECT_FALSE(fs::exists(dest + "/Contents/stale"));
    // Each copied item must be root:root with the listed mode, including the bundle folder itself
    // at 0755.
    const struct {
        std::string path;
        mode_t mode;
    } modes[] = {{dest, 0755}, {dest + "/Contents/Info.plist", 0644}, {dest + "/Contents/Linux/Plugin (Socketlist).so", 0755}};
    for (const auto& m : modes) {
        struct stat st {};
        ASSERT_EQ(::stat(m.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, m.mode) << m.path;
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
    }

    // Something in the package that cannot be copied: the installed bundle stays.
    ASSERT_EQ(::mkfifo((source + "/Contents/pipe").c_str(), 0644), 0);
    r = privFrom(mPayload, {"copy", "--", source, dest});
    // Exit 1: this is a failed step, not a refusal, and the installed bundle still holds "new
    // info".
    EXPECT_TRUE(r.exitedWith(1)) << r.err;
    EXPECT_EQ(readFile(dest + "/Contents/Info.plist"), "new info");
    // Only the bundle's own name may remain in the plugins folder, so a failed copy leaves no
    // extra entry behind.
    for (const auto& entry : fs::directory_iterator(Paths::pluginsDir()))
        EXPECT_EQ(entry.path().filename().string(), name) << "left over: " << entry.path();
}

}  // namespace
