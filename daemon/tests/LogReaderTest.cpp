#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "daemon/LogReader.h"

using namespace tarvelle;

namespace {

struct ReadResult {
    std::vector<std::string> sent;  // blocks sent while reading
    std::string rest;               // the last block, left to the caller
    std::size_t reads = 0;
    std::string all() const {
        std::string out;
        for (const auto& b : sent) out += b;
        return out + rest;
    }
};

ReadResult readBack(const std::string& file, std::uint32_t count, LogReadLimits limits = {}) {
    ReadResult r;
    const LogReadAt readAt = [&](std::uint64_t offset, std::size_t len, std::string& out) {
        ++r.reads;
        if (offset + len > file.size()) return false;
        out.assign(file, static_cast<std::size_t>(offset), len);
        return true;
    };
    r.rest = readLogBackward(readAt, file.size(), count, [&](std::string&& b) { r.sent.push_back(std::move(b)); },
                             limits);
    return r;
}

// What the reader must answer: the file's lines (the piece after the last
// break included) newest first, at most count, each followed by "\r\n".
std::string expected(const std::string& file, std::uint32_t count) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (;;) {
        const auto at = file.find("\r\n", from);
        if (at == std::string::npos) break;
        lines.push_back(file.substr(from, at - from));
        from = at + 2;
    }
    lines.push_back(file.substr(from));
    std::string out;
    for (auto it = lines.rbegin(); it != lines.rend() && count > 0; ++it, --count) out += *it + "\r\n";
    return out;
}

// Lines of the given lengths, each ended by "\r\n"; line i is made of one letter.
std::string linesOf(const std::vector<std::size_t>& lengths) {
    std::string out;
    for (std::size_t i = 0; i < lengths.size(); ++i) out += std::string(lengths[i], static_cast<char>('a' + i % 26)) + "\r\n";
    return out;
}

// Every sent block is past the limit and ends between lines.
void expectWholeBlocks(const ReadResult& r) {
    for (const auto& b : r.sent) {
        EXPECT_GT(b.size(), 999u);
        EXPECT_EQ(b.substr(b.size() - 2), "\r\n");
    }
    if (!r.rest.empty()) {
        EXPECT_EQ(r.rest.substr(r.rest.size() - 2), "\r\n");
    }
}

TEST(LogReader, Table) {
    // A break whose CR ends one window and whose LF starts it: the newest
    // line is 1000 - 1 bytes after the break's LF, so the first window starts at the LF.
    const std::string straddle = linesOf({40, 40, 1200, 997});
    // 5000 bytes of 50-byte lines.
    const std::string hundred = linesOf(std::vector<std::size_t>(100, 48));
    struct Case {
        const char* name;
        std::string file;
        std::uint32_t count;
        std::size_t lines;  // lines expected, the empty newest one included
    };
    const Case cases[] = {
        {"count 0", linesOf({10, 20}), 0, 0},
        {"short file", linesOf({48, 48, 48, 48, 48}), 100, 6},
        {"100 of 100 lines", hundred, 100, 100},
        {"1000 of 100 lines", hundred, 1000, 101},
        {"break across a window edge", straddle, 100, 5},
        {"3000-byte line in the middle", linesOf({30, 30, 3000, 30, 30}), 100, 6},
        {"no final break", std::string("first\r\nlast"), 10, 2},
        {"empty file", std::string(), 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadResult r = readBack(c.file, c.count);
        EXPECT_EQ(r.all(), expected(c.file, c.count));
        const std::string all = r.all();
        std::size_t lines = 0;
        for (std::size_t at = all.find("\r\n"); at != std::string::npos; at = all.find("\r\n", at + 2)) ++lines;
        EXPECT_EQ(lines, c.lines);
        expectWholeBlocks(r);
    }
    ASSERT_EQ(straddle[straddle.size() - 1000], '\n');
    EXPECT_EQ(readBack(hundred, 100).all().substr(0, 52), "\r\n" + std::string(48, 'v') + "\r\n");
}

// A line longer than the longest whole line: its beginning comes once, the
// lines around it whole, and the reading ends.
TEST(LogReader, OverlongLineIsSentOnceCut) {
    LogReadLimits limits;
    limits.maxLine = 2500;
    const std::string file = linesOf({20, 9000, 20});
    const ReadResult r = readBack(file, 100, limits);
    const std::string want = std::string("\r\n") + std::string(20, 'c') + "\r\n" + std::string(2500, 'b') + "\r\n" +
                             std::string(20, 'a') + "\r\n";
    EXPECT_EQ(r.all(), want);
    expectWholeBlocks(r);
    // Bounded work: the overlong line is passed over window by window.
    EXPECT_LT(r.reads, 40u);

    // The same as the first line of the file.
    const std::string first = std::string(9000, 'x') + "\r\n" + std::string(20, 'y') + "\r\n";
    EXPECT_EQ(readBack(first, 100, limits).all(),
              "\r\n" + std::string(20, 'y') + "\r\n" + std::string(2500, 'x') + "\r\n");
}

TEST(LogReader, BytesPastAsciiComeEscapedInTheirLine) {
    const std::string file = "one\r\ntw\xE9o\r\nthree\r\n";
    EXPECT_EQ(readBack(file, 10).all(), "\r\nthree\r\ntw\\xE9o\r\none\r\n");
}

TEST(LogReader, UnreadableFileEndsTheReading) {
    const ReadResult r = [] {
        ReadResult out;
        out.rest = readLogBackward([](std::uint64_t, std::size_t, std::string&) { return false; }, 5000, 100,
                                   [&](std::string&& b) { out.sent.push_back(std::move(b)); });
        return out;
    }();
    EXPECT_TRUE(r.sent.empty());
    EXPECT_TRUE(r.rest.empty());
}

TEST(LogReader, RandomFilesComeBackLineByLine) {
    std::mt19937 rng(1234);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        std::string file;
        const int lines = std::uniform_int_distribution<int>(0, 60)(rng);
        for (int i = 0; i < lines; ++i) {
            const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
            const std::size_t len = kind == 0   ? std::uniform_int_distribution<std::size_t>(900, 3500)(rng)
                                    : kind == 1 ? 0
                                                : std::uniform_int_distribution<std::size_t>(1, 120)(rng);
            for (std::size_t j = 0; j < len; ++j) {
                // Lone CRs and LFs inside lines are no breaks.
                const int pick = std::uniform_int_distribution<int>(0, 40)(rng);
                file += pick == 0 ? '\r' : pick == 1 ? '\n' : static_cast<char>('!' + pick);
            }
            file += "\r\n";
        }
        if (rng() % 4 == 0) file += "tail";
        const std::uint32_t count = std::uniform_int_distribution<std::uint32_t>(0, 80)(rng);
        const ReadResult r = readBack(file, count);
        EXPECT_EQ(r.all(), expected(file, count));
        expectWholeBlocks(r);
    }
}

}  // namespace
