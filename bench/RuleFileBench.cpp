// Save and load of the rule file with 100,000 typical rules, beside writing
// and reading the same bytes with plain file I/O in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/RuleFile.h"
#include "support/TestRules.h"

using namespace tarvelle;

namespace {

// The number of rules written to, and expected back from, the one rule file.
constexpr int kRules = 100000;

// One outgoing TCP connection for one application: what most rules hold.
RuleRef typical(std::uint32_t i) {
    // Begin and end are equal, so each rule covers a single address, and each i gives a different
    // one.
    auto addr = std::make_shared<TarvelleAddr>();
    addr->setBeg(0xC0A80000 + i);
    addr->setEnd(0xC0A80000 + i);
    // The application path cycles through 50 names (i % 50), so many rules share a path.
    auto r = TarvelleRule::build({.term = RuleTerm::kUser,
                                  .action = RuleAction::kAllow,
                                  .connection = test::httpsConnection(addr),
                                  .application = "/usr/bin/app" + std::to_string(i % 50)});
    // A fixed creation time keeps every rule's encoded content the same from run to run.
    r->setCreated(1000);
    r->setUniqueId(100 + i);
    return r;
}

// Built once, on first use through fixture(): the temporary directory and all 100,000 rules are
// shared by every benchmark in the run, and the directory is removed when the static object is
// destroyed at exit.
struct Fixture {
    std::string dir;
    std::vector<RuleRef> rules;
    Fixture() {
        char pattern[] = "/tmp/rulefile-bench-XXXXXX";
        dir = ::mkdtemp(pattern);
        for (int i = 0; i < kRules; ++i) rules.push_back(typical(static_cast<std::uint32_t>(i)));
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// One file of all the rules.
std::vector<std::vector<RuleRef>> lists() { return {fixture().rules}; }

void BM_RuleFileSave(benchmark::State& state) {
    // lists() returns by value a single part holding a copy of the rule pointer list, so the loops
    // over parts run once per iteration.
    auto parts = lists();
    std::vector<RuleFile> files;
    for (std::size_t i = 0; i < parts.size(); ++i) files.emplace_back(fixture().dir + "/save" + std::to_string(i));
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (files[i].save(parts[i]) != RuleFile::SaveResult::Saved) state.SkipWithError("save failed");
            // bytes is reset every iteration and set from the file's size after the save, so
            // SetBytesProcessed reports iterations times the size of one saved file.
            bytes += std::filesystem::file_size(files[i].path());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["rules"] = kRules;
}
BENCHMARK(BM_RuleFileSave)->Unit(benchmark::kMillisecond);

void BM_RuleFileLoad(benchmark::State& state) {
    auto parts = lists();
    std::vector<RuleFile> files;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        files.emplace_back(fixture().dir + "/load" + std::to_string(i));
        // Saved once before timing, so the loop measures only reading the file back.
        files.back().save(parts[i]);
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::size_t n = 0;
        bytes = 0;
        for (const RuleFile& f : files) {
            const RuleFileRead r = f.read();
            n += r.rules.size();
            bytes += std::filesystem::file_size(f.path());
        }
        // Any count other than all the saved rules marks the run as an error.
        if (n != kRules) state.SkipWithError("load lost rules");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRules));
}
BENCHMARK(BM_RuleFileLoad)->Unit(benchmark::kMillisecond);

// The same bytes with plain write + fsync + rename, and plain read.
void BM_PlainFileWrite(benchmark::State& state) {
    auto parts = lists();
    std::vector<Data> contents;
    // Encoding happens outside the timed loop, so this benchmark times only writing the bytes
    // RuleFile::encode produces.
    for (auto& p : parts) contents.push_back(*RuleFile::encode(p));
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (std::size_t i = 0; i < contents.size(); ++i) {
            const std::string path = fixture().dir + "/plain" + std::to_string(i);
            const std::string temp = path + ".tmp";
            // The write goes to a temporary path, is flushed with fsync, then renamed over the
            // target, so the target is replaced as a whole.
            const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (::write(fd, contents[i].data(), contents[i].size()) != static_cast<ssize_t>(contents[i].size()))
                state.SkipWithError("write failed");
            ::fsync(fd);
            ::close(fd);
            ::rename(temp.c_str(), path.c_str());
            bytes += contents[i].size();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PlainFileWrite)->Unit(benchmark::kMillisecond);

void BM_PlainFileRead(benchmark::State& state) {
    auto parts = lists();
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The file is written by RuleFile itself, so the plain read reads exactly what
        // RuleFile::read would read.
        RuleFile f(fixture().dir + "/plainread" + std::to_string(i));
        f.save(parts[i]);
        paths.push_back(f.path());
    }
    std::size_t bytes = 0;
    // One byte more than kMaxSize, so a file at the size limit fits in a single read; the loop
    // still reads until read returns 0 at end of file or -1 on error.
    Data buf(RuleFile::kMaxSize + 1);
    for (auto _ : state) {
        bytes = 0;
        for (const std::string& p : paths) {
            const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
            ssize_t n;
            while ((n = ::read(fd, buf.data(), buf.size())) > 0) bytes += static_cast<std::size_t>(n);
            ::close(fd);
        }
        // Keeps the buffer's contents from being treated as dead, so the reads are not optimised
        // away.
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PlainFileRead)->Unit(benchmark::kMillisecond);

}  // namespace
