#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvelle {

// One command that may run as root, after its arguments were checked.
struct PrivVerb {
    enum class Kind { Exec, Kill, Copy, Remove, MakeDir };
    Kind kind = Kind::Exec;
    std::vector<std::string> argv;  // Exec: the command line; Copy: source, destination; Remove, MakeDir: the path
    pid_t pid = 0;                  // Kill
    int signal = 0;                 // Kill
};

// The fixed vocabulary that tarvelle-priv (and a caller that already is root)
// accepts. Everything else is refused with a reason:
//   launchctl load|unload PLIST   PLIST inside the launch-daemons folder
//   kpeer load|unload             the kernel peer's own property list
//   runflag PLIST true|false      PLIST inside the launch-daemons folder
//   kill PID SIGNAL               decimal, PID above 1
//   authorize PID auth
//   copy SOURCE DEST | remove PATH | mkdir PATH   DEST and PATH inside the installed layout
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
};

}  // namespace tarvelle
