// authorize PID auth: checks that the installed helpers, the launch-daemon
// property lists and the programs they start belong to root and cannot be
// changed by anyone else. One line per problem; status 0 when there is none.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "client/Paths.h"
#include "client/PlistFile.h"
#include "client/PrivVerbs.h"

using tarvelle::Paths;

namespace {

// Accepts one to nine ASCII digits and nothing else. Nine digits keep every accepted value below
// one billion, so it fits an int. For example "1234" passes, while "", "12a4", "-1" and
// "1234567890" are refused.
bool decimalPid(const std::string& s) {
    return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Starts with the fixed folders and helpers. It then adds each .plist in the launch-daemons folder
// in sorted order, each followed by the first ProgramArguments entry of that list. An entry
// already in the list is not added again, so a program named by two lists is checked once.
std::vector<std::string> itemsToCheck() {
    std::vector<std::string> items = {
        Paths::supportDir(),        Paths::utilitiesDir(),   Paths::extensionsDir(),
        Paths::privHelper(),        Paths::launchctlProgram(), Paths::runflagProgram(),
        Paths::authorizeProgram(),  Paths::kpeerProgram(),   Paths::launchDaemonsDir(),
    };
    // The error code absorbs a missing or unreadable folder: the loop then yields nothing and only
    // the fixed items are checked.
    std::error_code ec;
    std::vector<std::string> plists;
    for (const auto& entry : std::filesystem::directory_iterator(Paths::launchDaemonsDir(), ec))
        if (entry.path().extension() == ".plist") plists.push_back(entry.path().string());
    std::sort(plists.begin(), plists.end());
    for (const auto& plist : plists) {
        items.push_back(plist);
        auto file = tarvelle::PlistFile::read(plist);
        // A list that cannot be read or has no ProgramArguments is still checked itself; only its
        // program is left out.
        auto args = file ? file->stringArray("ProgramArguments") : std::nullopt;
        if (args && !args->empty() && std::find(items.begin(), items.end(), args->front()) == items.end())
            items.push_back(args->front());
    }
    return items;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || !decimalPid(argv[1]) || std::strcmp(argv[2], "auth") != 0) {
        std::fprintf(stderr, "usage: authorize PID auth\n");
        return 1;
    }
    int problems = 0;
    // Checking goes on past a problem, so every problem gets its own line. The summary line is
    // printed whatever the count.
    for (const auto& item : itemsToCheck()) {
        const std::string problem = tarvelle::PrivVerbs::installedItemProblem(item);
        if (!problem.empty()) {
            std::printf("authorize: %s: %s\n", item.c_str(), problem.c_str());
            ++problems;
        }
    }
    std::printf("authorize: process %s: %d problem%s\n", argv[1], problems, problems == 1 ? "" : "s");
    std::fflush(stdout);
    // Status 1 is shared by usage errors and by any problem found.
    return problems == 0 ? 0 : 1;
}
