/*
 * Tests of the rule file store: saving rules, reading them back as a status, a rule list and a
 * whole flag, byte-for-byte backups, refusing encodings the reader would not take back, and
 * removing leftover temporaries. Each test gets its own temporary directory from the fixture, and
 * RuleFile works on a "Rules" folder inside it that save or putFile creates. Most tests build raw
 * files with ruleFileBytes and record, then compare what read returns. After a failed or refused
 * save, the tests check that the folder still holds only the rule file, with no temporary or
 * backup left beside it.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "support/TestRules.h"
#include "daemon/RuleFile.h"
#include "support/ChildProcesses.h"

using namespace tarvelle;
using namespace tarvelle::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class RuleFileTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so tmp must come before dir and dir before
    // file, which is built from it.
    tarvelle::test::TempDir tmp{"rulefile"};
    std::string dir = tmp / "Rules";
    RuleFile file{dir};

    // Sorted so that comparisons do not depend on directory iteration order; directory_iterator
    // throws if dir does not exist.
    std::vector<std::string> namesInDir() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The folder is created first because a case may have removed it with remove_all just before.
    void putFile(const Data& bytes) {
        fs::create_directories(dir);
        writeFile(file.path(), bytes);
    }
};

// Only the first rule is given a rule id, so the save must keep 71 and give the other two nonzero
// ids. Positions are numbered from 1 in list order, whatever position typicalRule was given.
TEST_F(RuleFileTest, SaveWritesHeaderPositionsAndRuleIds) {
    std::vector<RuleRef> rules = {typicalRule(1000, 11, 9), typicalRule(1000, 12, 0), typicalRule(1000, 13, 5)};
    rules[0]->setRuleId(71);
    ASSERT_EQ(file.save(rules), RuleFile::SaveResult::Saved);

    // Made with mode 0700 when missing.
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const Data bytes = readFile(file.path());
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(Data(bytes.begin(), bytes.begin() + 8), (Data{0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x02, 0x00, 0x09}));
    const auto back = rulesIn(bytes);
    ASSERT_EQ(back.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back[i]->position(), i + 1);
        EXPECT_EQ(back[i]->uniqueId(), 11 + i);
        // value_or(0) makes a missing rule id fail this check as well as a zero one.
        EXPECT_NE(back[i]->ruleId().value_or(0), 0u);
    }
    EXPECT_EQ(back[0]->ruleId(), 71u);
    // The save writes positions into the objects it was passed, not only into the file.
    EXPECT_EQ(rules[2]->position(), 3u);  // the mirror's objects carry their place too
    // Only the final name is left, so the save leaves no temporary beside it.
    EXPECT_EQ(namesInDir(), std::vector<std::string>{"tarvelle.vtrule"});

    // And the reader takes it back whole.
    const RuleFileRead read = file.read();
    EXPECT_EQ(read.status, RuleFileRead::Status::Read);
    EXPECT_TRUE(read.whole);
    EXPECT_EQ(read.rules.size(), 3u);
}

// The limit holds a hundred thousand typical rules, and the reader and the
// writer keep the same one.
TEST_F(RuleFileTest, AHundredThousandTypicalRulesFitTheSizeLimit) {
    std::vector<RuleRef> rules;
    for (std::uint32_t i = 0; i < 100000; ++i)
        rules.push_back(typicalRule(1700000000, 100 + i, 0, "/usr/lib/firefox-esr/firefox-esr" + std::to_string(i % 50)));
    ASSERT_EQ(file.save(rules), RuleFile::SaveResult::Saved);
    const RuleFileRead read = file.read();
    EXPECT_EQ(read.status, RuleFileRead::Status::Read);
    EXPECT_TRUE(read.whole);
    ASSERT_EQ(read.rules.size(), rules.size());
    // The last rule is uniqueId 100 + 99999 = 100099 at position 100000, so nothing was dropped or
    // reordered.
    EXPECT_EQ(read.rules.back()->uniqueId(), 100u + 99999u);
    EXPECT_EQ(read.rules.back()->position(), 100000u);
}

TEST_F(RuleFileTest, SizeLimitIsReadUpToAndIncluding) {
    // One rule, then filler the reader stops at.
    Data bytes = ruleFileBytes(RuleFile::kVersion, {record(typicalRule(1000, 11))});
    // Zero filler pads the file to exactly kMaxSize. It is still read, but whole is false because
    // the reader stops at the filler.
    bytes.resize(RuleFile::kMaxSize, 0);
    putFile(bytes);
    RuleFileRead read = file.read();
    EXPECT_EQ(read.status, RuleFileRead::Status::Read);
    EXPECT_EQ(read.rules.size(), 1u);
    EXPECT_FALSE(read.whole);

    // One byte past the limit is refused as TooLarge with no rules at all, so the limit is
    // inclusive.
    bytes.push_back(0);
    putFile(bytes);
    read = file.read();
    EXPECT_EQ(read.status, RuleFileRead::Status::TooLarge);
    EXPECT_TRUE(read.rules.empty());
}

TEST_F(RuleFileTest, ReadOutcomes) {
    const Data r1 = record(typicalRule(1000, 11)), r2 = record(typicalRule(1000, 12)), r3 = record(typicalRule(1000, 13));
    Data cut = ruleFileBytes(RuleFile::kVersion, {r1, r2, r3});
    // Dropping half of r3's bytes cuts the file inside the third record. For a 40-byte record, 20
    // bytes go, and the first two records still read.
    cut.resize(cut.size() - r3.size() / 2);
    Data badMagic = ruleFileBytes(RuleFile::kVersion, {r1});
    badMagic[0] = 0xCB;
    Data trailing = ruleFileBytes(RuleFile::kVersion, {r1});
    trailing.push_back(0);
    struct Case {
        const char* name;
        std::optional<Data> bytes;
        RuleFileRead::Status status;
        std::size_t rules;
        bool whole;
    };
    const Case cases[] = {
        {"absent", std::nullopt, RuleFileRead::Status::Absent, 0, false},
        {"empty", Data{}, RuleFileRead::Status::TooShort, 0, false},
        {"header cut", Data{0xCA, 0xFE, 0xBA, 0xBE, 0, 2}, RuleFileRead::Status::TooShort, 0, false},
        {"bad magic", badMagic, RuleFileRead::Status::BadMagic, 0, false},
        {"header only", ruleFileBytes(RuleFile::kVersion, {}), RuleFileRead::Status::Read, 0, true},
        {"three whole", ruleFileBytes(RuleFile::kVersion, {r1, r2, r3}), RuleFileRead::Status::Read, 3, true},
        {"cut in the third record", cut, RuleFileRead::Status::Read, 2, false},
        {"a stray byte after the last record", trailing, RuleFileRead::Status::Read, 1, false},
        {"unknown version", ruleFileBytes(0x00020010, {r1}), RuleFileRead::Status::Read, 0, false},
        {"wrong tag", ruleFileBytes(RuleFile::kVersion, {r1, be32(9), r2}), RuleFileRead::Status::Read, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts with no folder, which is what "absent" needs; putFile recreates it for
        // the others.
        fs::remove_all(dir);
        if (c.bytes) putFile(*c.bytes);
        const RuleFileRead read = file.read();
        EXPECT_EQ(read.status, c.status);
        EXPECT_EQ(read.rules.size(), c.rules);
        EXPECT_EQ(read.whole, c.whole);
    }
}

// Opens a FIFO's writing end now and then after a while, so that a reader
// blocked on it fails its test instead of hanging it.
class FifoRescue {
public:
    // The thread does nothing for the first 200 turns of 10 ms, about two seconds, and then opens
    // the path for writing on every turn. A non-blocking write open of a FIFO succeeds only while
    // a reader has it open, so it wakes a reader blocked in open. The descriptor is closed at
    // once.
    explicit FifoRescue(std::string path)
        : mThread([path](std::stop_token stop) {
              for (int i = 0; !stop.stop_requested(); ++i) {
                  std::this_thread::sleep_for(10ms);
                  if (i < 200) continue;
                  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                  if (fd >= 0) ::close(fd);
              }
          }) {}

private:
    // jthread requests a stop and joins on destruction, and the loop checks for a stop every 10
    // ms, so the helper ends with its scope.
    std::jthread mThread;
};

// Nothing at the path but a regular file is read or copied, and a FIFO
// without a writer does not block either.
TEST_F(RuleFileTest, OnlyARegularFileIsReadOrCopied) {
    // Made before the cases so that it covers each of them.
    FifoRescue rescue(file.path());
    const std::string elsewhere = tmp / "elsewhere.vtrule";
    writeFile(elsewhere, ruleFileBytes(RuleFile::kVersion, {record(typicalRule(1000, 11))}));
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* problem;
    };
    const Case cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.path().c_str(), 0600), 0); }, " is a FIFO, not a regular file"},
        {"folder", [&] { fs::create_directory(file.path()); }, " is a folder, not a regular file"},
        {"link", [&] { fs::create_symlink(elsewhere, file.path()); }, " is a symbolic link, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        c.make();
        const RuleFileRead read = file.read();
        EXPECT_EQ(read.status, RuleFileRead::Status::NotRegular);
        EXPECT_EQ(read.problem, file.path() + c.problem);
        EXPECT_TRUE(read.rules.empty());
        // backup gives nothing for a path that is not a regular file.
        EXPECT_FALSE(file.backup());
        // In the folder case the folder itself carries the rule file's name, so one name is still
        // expected; no backup was made.
        EXPECT_EQ(namesInDir(), std::vector<std::string>{"tarvelle.vtrule"});
    }
}

TEST_F(RuleFileTest, BackupIsByteForByte) {
    // The content need not be a readable rule file, because the backup copies bytes without
    // parsing them.
    Data bytes = ruleFileBytes(0x00020005, {Data{0, 0, 0, 8, 1, 2, 3}});
    putFile(bytes);
    const auto backup = file.backup();
    ASSERT_TRUE(backup);
    const std::string name = fs::path(*backup).filename().string();
    // rfind with position 0 matches only at the start, so this checks the prefix.
    EXPECT_EQ(name.rfind("backup-", 0), 0u);
    EXPECT_TRUE(name.ends_with("-tarvelle.vtrule"));
    EXPECT_EQ(readFile(*backup), bytes);
    EXPECT_EQ(readFile(file.path()), bytes);
}

struct RefusalCase {
    const char* name;
    // A factory, so that each case builds its own rule objects when it runs.
    std::function<std::vector<RuleRef>()> rules;
};

// Each case puts the same old file in place first, and a refusal must leave it byte for byte with
// no temporary.
TEST_F(RuleFileTest, RefusesWhatTheReaderWouldNotTakeBack) {
    const RefusalCase cases[] = {
        {"application entry of 100 paths",
         [] {
             RuleRef r = typicalRule(1000, 11);
             auto appl = std::make_shared<TarvelleAppl>();
             appl->setEnabled(RuleFlag::kOn);
             List paths;
             for (int i = 0; i < 100; ++i) paths.emplace_back("/bin/p" + std::to_string(i));
             appl->setAppls(paths);
             r->setApplication(List{ListItem{CodableRef(appl)}});
             return std::vector<RuleRef>{r};
         }},
        {"more bytes than the reader takes",
         [] {
             std::vector<RuleRef> rules;
             const std::string path(8000, 'a');
             // The loop makes kMaxSize / 8000 + 1 rules, so their paths alone exceed kMaxSize. For
             // example, a limit of 20000 gives 3 rules and 24000 path bytes.
             for (std::uint32_t i = 0; i <= RuleFile::kMaxSize / path.size(); ++i)
                 rules.push_back(typicalRule(1000, 100 + i, 0, path));
             return rules;
         }},
    };
    const Data old = ruleFileBytes(RuleFile::kVersion, {record(typicalRule(1000, 5))});
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        putFile(old);
        std::vector<RuleRef> rules = c.rules();
        EXPECT_EQ(file.save(rules), RuleFile::SaveResult::Refused);
        EXPECT_EQ(readFile(file.path()), old);
        EXPECT_EQ(namesInDir(), std::vector<std::string>{"tarvelle.vtrule"});
    }
}

// The other side of the 100-path refusal: 99 paths are saved and read back whole.
TEST_F(RuleFileTest, ExactlyNinetyNinePathsAreSaved) {
    RuleRef r = typicalRule(1000, 11);
    auto appl = std::make_shared<TarvelleAppl>();
    appl->setEnabled(RuleFlag::kOn);
    List paths;
    for (int i = 0; i < 99; ++i) paths.emplace_back("/bin/p" + std::to_string(i));
    appl->setAppls(paths);
    r->setApplication(List{ListItem{CodableRef(appl)}});
    std::vector<RuleRef> rules{r};
    EXPECT_EQ(file.save(rules), RuleFile::SaveResult::Saved);
    EXPECT_TRUE(file.read().whole);
}

TEST_F(RuleFileTest, WriteFailureUnderFileSizeLimitKeepsOldFile) {
    const Data old = ruleFileBytes(RuleFile::kVersion, {record(typicalRule(1000, 5))});
    putFile(old);
    // The limits are set in a child so that they never touch the test process, and the child
    // reports through its exit status.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // As the daemon does: a write past the limit fails with EFBIG instead of killing.
        ::signal(SIGXFSZ, SIG_IGN);
        // Ten typical rules are expected to encode to more than 100 bytes, so the write of the
        // temporary fails.
        rlimit lim{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        std::vector<RuleRef> rules;
        for (std::uint32_t i = 0; i < 10; ++i) rules.push_back(typicalRule(1000, 100 + i));
        ::_exit(file.save(rules) == RuleFile::SaveResult::Failed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readFile(file.path()), old);
    EXPECT_EQ(namesInDir(), std::vector<std::string>{"tarvelle.vtrule"});
}

TEST_F(RuleFileTest, StaleTemporariesOfExactFormAreRemoved) {
    fs::create_directories(dir);
    // Only names made of digits followed by "-tarvelle.vtrule" go: "123-" and "9-". Names with a
    // "backup-" or "x1-" prefix, no digits, an extra suffix, or the rule file itself stay.
    for (const char* name : {"123-tarvelle.vtrule", "9-tarvelle.vtrule", "backup-5-tarvelle.vtrule", "x1-tarvelle.vtrule",
                             "-tarvelle.vtrule", "12-tarvelle.vtrule.keep", "tarvelle.vtrule"})
        writeFile(dir + "/" + name, Data{1, 2, 3});
    fs::create_directory(dir + "/77-tarvelle.vtrule");  // not a file: left alone
    file.removeStaleTemporaries();
    EXPECT_EQ(namesInDir(), (std::vector<std::string>{"-tarvelle.vtrule", "12-tarvelle.vtrule.keep", "77-tarvelle.vtrule",
                                                      "backup-5-tarvelle.vtrule", "tarvelle.vtrule",
                                                      "x1-tarvelle.vtrule"}));
}

// A save of one rule after twenty must not leave the longer file's tail behind, or whole would be
// false.
TEST_F(RuleFileTest, SaveReplacesALongerOldFileWhole) {
    std::vector<RuleRef> many;
    for (std::uint32_t i = 0; i < 20; ++i) many.push_back(typicalRule(1000, 100 + i));
    ASSERT_EQ(file.save(many), RuleFile::SaveResult::Saved);
    std::vector<RuleRef> one{typicalRule(1000, 7)};
    ASSERT_EQ(file.save(one), RuleFile::SaveResult::Saved);
    const RuleFileRead read = file.read();
    EXPECT_TRUE(read.whole);
    ASSERT_EQ(read.rules.size(), 1u);
    EXPECT_EQ(read.rules[0]->uniqueId(), 7u);
}

}  // namespace
