#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvelle {

// One command that may run as root, after its arguments were checked.
struct PrivVerb {
    enum class Kind { Exec, Kill, Copy, Remove, MakeDir, Group };
    Kind kind = Kind::Exec;
    // Exec: the command line; Copy: source, destination; Remove, MakeDir: the path;
    // Group: the member's user name, or nothing
    std::vector<std::string> argv;
    pid_t pid = 0;                  // Kill; Group: the member's uid, -1 for none
    int signal = 0;                 // Kill
};

// The fixed vocabulary that tarvelle-priv (and a caller that already is root)
// accepts. Everything else is refused with a reason:
//   launchctl load|unload PLIST   PLIST one of the known jobs' lists (daemon, whichprocd,
//                                 kernel peer) in the launch-daemons folder
//   kpeer load|unload             the kernel peer's own property list
//   runflag PLIST true|false      PLIST inside the launch-daemons folder
//   kill PID SIGNAL               PID recorded in a known job's pidfile and still
//                                 running that job's program
//   authorize PID auth
//   copy -- SOURCE DEST | remove -- PATH | mkdir -- PATH
//                                 SOURCE inside the payload folder, DEST and PATH
//                                 inside the installed layout (links on the way
//                                 resolved; never "/" or empty). A copy replaces
//                                 DEST whole, owned by root, 0755 or 0644. remove
//                                 also takes the run folder and the boot unit's wants
//                                 link, which it removes after systemctl disable
//   group [UID]                   makes the peer's socket group "tarvelle" when it is
//                                 missing and adds the user UID (under pkexec only
//                                 the asking user)
// A job's list, the program it names and a pidfile count only when they are
// trusted (see trustProblem). The payload folder is the folder of the running
// program (/proc/self/exe): tarvelle-priv, or the root caller that runs verbs itself,
// each sitting in the installer's payload; it must be trusted too.
class PrivVerbs {
public:
    struct Checked {
        std::optional<PrivVerb> verb;
        std::string refusal;  // why, when there is no verb
    };

    static Checked check(const std::vector<std::string>& args);

    // Runs a checked verb on the calling thread. 0 exactly when it succeeded;
    // otherwise non-zero, with the reason on standard error.
    static int execute(const PrivVerb& verb);

    // Runs argv (no shell, no PATH search) and waits. The wait status, or -1
    // with errno set when the child could not be started.
    static int runCommand(const std::vector<std::string>& argv);

    static const char* usage();

    // The authorize utility's check of one installed item, following links:
    // "missing", another errno text, "not owned by root", "writable by group or
    // others"; empty when it is fine.
    static std::string installedItemProblem(const std::string& path);

    // Why root must not trust what path names, or empty. Walks it name by name:
    // every folder looked in and every link followed must belong to root and be
    // writable by no one else (a root folder with the sticky bit, as /tmp, may be:
    // others cannot move root's entries there), and so must the item itself, with
    // no sticky exception. On success resolved (when given) is the path without links.
    static std::string trustProblem(const std::string& path, std::string* resolved = nullptr);
    // trustProblem, and for a folder everything in it as well: owned by root and
    // writable by no one else. Links inside are not followed (only root could
    // have placed them); a caller that opens through one checks it itself.
    static std::string treeTrustProblem(const std::string& path, std::string* resolved = nullptr);
};

}  // namespace tarvelle
