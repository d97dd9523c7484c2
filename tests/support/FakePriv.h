#pragma once
// The privileged helper replaced by a script that notes each verb, for tests
// of programs that ask for root steps.

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "client/Privileged.h"
#include "support/ChildProcesses.h"

namespace tarvelle::test {

class FakePriv {
public:
    explicit FakePriv(const TempDir& dir)
        : mLog(dir / "priv.log"), mScript(dir / "fake-priv"), mFail(dir / "priv.fail") {
        std::ofstream(mScript) << "#!/bin/sh\nperl -e 'print pack(\"L\", $ARGV[0])' $$\necho \"$@\" >> '" << mLog
                               << "'\n[ -f '" << mFail << "' ] && grep -qxF \"$*\" '" << mFail << "' && exit 1\nexit 0\n";
        ::chmod(mScript.c_str(), 0755);
        mSaved = PrivilegedExec::settings();
        PrivilegedSettings s;
        s.mode = PrivilegedSettings::Mode::Helper;
        s.runner = "";
        s.helper = mScript;
        PrivilegedExec::setSettings(s);
    }
    ~FakePriv() { PrivilegedExec::setSettings(mSaved); }
    std::vector<std::string> verbs() const {
        std::ifstream in(mLog);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // The verbs (as logged) that fail from now on; none: all succeed.
    void failOn(const std::vector<std::string>& verbs) const {
        std::ofstream out(mFail, std::ios::trunc);
        for (const std::string& v : verbs) out << v << "\n";
    }
    // The verbs logged after the first `from`.
    std::vector<std::string> verbsSince(std::size_t from) const {
        auto all = verbs();
        return {all.begin() + static_cast<long>(std::min(from, all.size())), all.end()};
    }

private:
    std::string mLog, mScript, mFail;
    PrivilegedSettings mSaved;
};

}  // namespace tarvelle::test
