#pragma once

#include <cstdint>
#include <string>

namespace tarvelle {

// The one place that spells fixed locations. When TARVELLE_ROOT is set it is
// prefixed to Tarvelle's own locations, so tests and demos never touch system
// folders. The machine's own files (account files, /proc, the open tool,
// pkexec) stay the machine's under TARVELLE_ROOT; tests replace the account
// files with TARVELLE_ACCOUNTS_DIR and the open tool with TARVELLE_OPEN_TOOL.
class Paths {
public:
    static std::string root();                 // TARVELLE_ROOT, "" when unset
    static std::string system(const std::string& absolute);  // root() + absolute

    static std::string supportDir();           // /opt/tarvelle
    static std::string frameworksDir();
    static std::string pluginsDir();
    static std::string utilitiesDir();
    static std::string extensionsDir();
    static std::string applicationsDir();
    static std::string userPluginsDir();       // ~/.local/share/tarvelle/Plugins

    static std::string stateDir();             // /var/lib/tarvelle
    static std::string rulesDir();             // /var/lib/tarvelle/Rules
    static std::string ruleFile();             // .../tarvelle.vtrule
    // Beside the rule file: the start stamp of the kernel peer whose rule
    // list the rule file was last brought into step with.
    static std::string peerStampFile();        // .../tarvelle.vtpeer
    static std::string logsDir();              // /var/log/tarvelle
    // Folder of one rule's connection logs: "%08x-%08x" of created and uniqueid.
    static std::string ruleLogDir(std::uint32_t created, std::uint32_t uniqueId);

    static std::string configDir();            // /etc/tarvelle
    static std::string launchDaemonsDir();     // /etc/tarvelle/LaunchDaemons
    static std::string daemonPlist();
    static std::string whichprocdPlist();
    static std::string kpeerPlist();
    static std::string kpeerProgram();         // /opt/tarvelle/Extensions/tarvelle-kpeer
    static std::string mainApplication();      // /opt/tarvelle/Applications/Tarvelle
    static std::string menubarAgent();         // /opt/tarvelle/Utilities/TarvelleMB
    static std::string uninstallerProgram();   // /opt/tarvelle/Utilities/Uninstaller
    // The version list beside an installed program that has a version of its
    // own (the peer, the two applications): item + ".Info.plist", CFBundleVersion.
    static std::string versionInfo(const std::string& item);
    // Menu entries of the two applications.
    static std::string desktopEntriesDir();    // /usr/share/applications
    static std::string appDesktopEntry();      // .../vantorial.tarvelle.desktop
    static std::string agentDesktopEntry();    // .../vantorial.tarvelle.TarvelleMB.desktop

    static std::string runDir();               // /run/tarvelle
    static std::string controlSocket();        // kernel peer's stream socket
    static std::string kpeerTestControlSocket(); // kernel peer's test-control socket (root only)
    static std::string kpeerSettingsFile();    // /etc/tarvelle/kpeer.json
    static std::string processPathSocket();    // whichprocd's datagram socket
    static std::string pidFile(const std::string& name);

    static std::string passwdFile();           // /etc/passwd, or TARVELLE_ACCOUNTS_DIR/passwd
    static std::string groupFile();            // /etc/group, or TARVELLE_ACCOUNTS_DIR/group
    static std::string openTool();             // /usr/bin/xdg-open, or TARVELLE_OPEN_TOOL
    // The kernel's process view; never under TARVELLE_ROOT, since it is the
    // live system that tests and demos run on too.
    static std::string procDir();              // /proc
    // Privileged execution and the launchd stand-in.
    static std::string privHelper();           // /opt/tarvelle/Utilities/tarvelle-priv
    static std::string launchctlProgram();     // .../Utilities/tarvelle-launchctl
    static std::string runflagProgram();       // .../Utilities/runflag
    static std::string authorizeProgram();     // .../Utilities/authorize
    static std::string pkexecProgram();        // /usr/bin/pkexec, never under root()
    static std::string groupaddProgram();      // /usr/sbin/groupadd, the machine's
    static std::string usermodProgram();       // /usr/sbin/usermod, the machine's
    static std::string polkitPolicyFile();     // polkit action vantorial.tarvelle.priv
    static std::string bootUnitFile();         // systemd unit running "tarvelle-launchctl boot"
    // The link "systemctl enable" makes for the unit's WantedBy=multi-user.target.
    static std::string bootUnitWantsLink();    // /etc/systemd/system/multi-user.target.wants/...
    static std::string systemctlProgram();     // /usr/bin/systemctl, the machine's
};

}  // namespace tarvelle
