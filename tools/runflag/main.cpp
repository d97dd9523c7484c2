// runflag PLIST true|false: switches the RunAtLoad key of one launchd property list.
// Exit status: 0 switched or already right; 1 wrong arguments; 2 the list was
// refused, could not be read or could not be written.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/Diagnostics.h"
#include "client/Paths.h"
#include "client/PlistFile.h"

using tarvelle::PlistFile;
namespace fs = std::filesystem;

namespace {

// As root, only the lists of our launch daemons may be changed.
bool insideLaunchDaemons(const std::string& path, std::string* resolved) {
    std::error_code ec;
    const fs::path file = fs::weakly_canonical(path, ec);
    if (ec) return false;
    const fs::path folder = fs::weakly_canonical(tarvelle::Paths::launchDaemonsDir(), ec);
    if (ec) return false;
    const std::string f = file.string(), d = folder.string() + "/";
    if (f.size() <= d.size() || f.compare(0, d.size(), d) != 0) return false;
    *resolved = f;
    return true;
}

void usage(int argc) {
    std::fprintf(stderr, "runflag: expected 2 arguments, got %d\nusage: runflag PLIST true|false\n", argc - 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        usage(argc);
        return 1;
    }
    std::string path = argv[1];
    const std::string value = argv[2];

    if (::geteuid() == 0 && !insideLaunchDaemons(path, &path)) {
        std::fprintf(stderr, "runflag: %s is not in %s\n", argv[1], tarvelle::Paths::launchDaemonsDir().c_str());
        return 2;
    }

    std::string why;
    auto plist = PlistFile::read(path, &why);
    tarvelle::diag("main", "RunAtLoad [1] = %s",
                   PlistFile::describe(plist ? plist->find("RunAtLoad") : nullptr).c_str());

    bool wanted;
    if (value == "true")
        wanted = true;
    else if (value == "false")
        wanted = false;
    else {
        std::fprintf(stderr, "runflag: the second argument must be \"true\" or \"false\", not '%s'\n", value.c_str());
        return 1;
    }

    if (!plist) {
        std::fprintf(stderr, "runflag: %s\n", why.c_str());
        return 2;
    }
    if (plist->boolReading("RunAtLoad") == wanted) return 0;
    plist->setBool("RunAtLoad", wanted);
    if (const auto written = plist->writeAtomically(path); !written) {
        std::fprintf(stderr, "runflag: %s\n", written.error().c_str());
        return 2;
    }
    return 0;
}
