#pragma once
// A payload with every item of the layout, a runner that records the helper's
// verbs and carries them out in the temporary root, and recorded alerts.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "InstallerAlerts.h"
#include "support/TestSupport.h"
#include "VerbRunner.h"
#include "client/Paths.h"

namespace tarvelle::test {

namespace fs = std::filesystem;

inline std::string versionList(const std::string& version) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    if (!version.empty()) xml += "\t<key>CFBundleVersion</key>\n\t<string>" + version + "</string>\n";
    return xml + "</dict>\n</plist>\n";
}

// Installed path without the temporary root: where the payload keeps the item.
inline std::string relative(const std::string& installed) { return installed.substr(Paths::root().size()); }

inline std::vector<std::string> pluginBundles() {
    std::vector<std::string> out;
    for (const char* name : {"Plugin (Socketlist)", "Plugin (Policydesk)", "Plugin (Rategraph)", "Plugin (Bytescope)"})
        out.push_back(Paths::pluginsDir() + "/" + name + ".bundle");
    return out;
}

// Every plain file the installation copies, by its installed path.
inline std::vector<std::string> layoutFiles() {
    const std::string u = Paths::utilitiesDir();
    std::vector<std::string> files = {
        Paths::kpeerProgram(),   Paths::kpeerPlist(),       Paths::frameworksDir() + "/libtarvelle-core.so.0",
        Paths::ruleFile(),       u + "/tarvelled",          Paths::daemonPlist(),
        u + "/whichprocd",       Paths::whichprocdPlist(),  Paths::uninstallerProgram(),
        Paths::mainApplication(), Paths::appDesktopEntry(), Paths::menubarAgent(),
        Paths::agentDesktopEntry(), Paths::runflagProgram(), Paths::authorizeProgram(),
        Paths::launchctlProgram(), Paths::privHelper(),     Paths::polkitPolicyFile(),
        Paths::bootUnitFile()};
    for (const auto& bundle : pluginBundles()) files.push_back(bundle + "/Contents/Info.plist");
    return files;
}

inline std::vector<std::string> versionedItems() {
    return {Paths::kpeerProgram(), Paths::mainApplication(), Paths::menubarAgent()};
}

// A payload folder holding every item, the versioned ones at version.
inline void makePayload(const std::string& payload, const std::string& version = "1.0") {
    for (const auto& file : layoutFiles()) writeFile(payload + relative(file), "packaged " + relative(file));
    for (const auto& item : versionedItems()) writeFile(payload + relative(Paths::versionInfo(item)), versionList(version));
}

// The folders the machine itself has (desktop menus, polkit, systemd).
inline void makeMachineFolders() {
    for (const auto& file : {Paths::appDesktopEntry(), Paths::polkitPolicyFile(), Paths::bootUnitFile()})
        fs::create_directories(fs::path(file).parent_path());
}

class RecordingRunner : public installer::VerbRunner {
public:
    // A verb for which this answers true fails (and changes nothing).
    std::function<bool(const std::vector<std::string>&)> fails = [](const auto&) { return false; };
    // A verb for which this answers true is answered as done but not carried out.
    std::function<bool(const std::vector<std::string>&)> pretends = [](const auto&) { return false; };
    std::vector<std::vector<std::string>> verbs;

    bool run(const std::vector<std::string>& verb) override {
        verbs.push_back(verb);
        if (fails(verb)) return false;
        if (pretends(verb)) return true;
        std::error_code ec;
        if (verb[0] == "copy") {
            // As the helper: the folder the item goes into must be there.
            if (!fs::is_directory(fs::path(verb[3]).parent_path())) return false;
            fs::remove_all(verb[3], ec);
            fs::copy(verb[2], verb[3], fs::copy_options::recursive, ec);
            return !ec;
        }
        if (verb[0] == "mkdir") return fs::create_directories(verb[2], ec), !ec;
        if (verb[0] == "remove") return fs::remove_all(verb[2], ec), !ec;
        return true;
    }

    // The installed paths that were copied, in order.
    std::vector<std::string> copied() const {
        std::vector<std::string> out;
        for (const auto& v : verbs)
            if (v[0] == "copy") out.push_back(v[3]);
        return out;
    }
    bool ran(const std::vector<std::string>& verb) const {
        for (const auto& v : verbs)
            if (v == verb) return true;
        return false;
    }
};

class RecordingAlerts : public installer::AlertPresenter {
public:
    std::vector<installer::Alert> shown;
    void show(const installer::Alert& alert) override { shown.push_back(alert); }
};

// Something listening where the kernel peer's socket is.
class FakePeerSocket {
public:
    FakePeerSocket() {
        fs::create_directories(Paths::runDir());
        mFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = Paths::controlSocket();
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(mFd, 4) != 0)
            throw std::runtime_error("cannot listen on " + path);
    }
    ~FakePeerSocket() {
        ::close(mFd);
        ::unlink(Paths::controlSocket().c_str());
    }
    FakePeerSocket(const FakePeerSocket&) = delete;
    FakePeerSocket& operator=(const FakePeerSocket&) = delete;

private:
    int mFd = -1;
};

}  // namespace tarvelle::test
