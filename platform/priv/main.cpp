// tarvelle-priv: the one program that pkexec starts as root for the applications.
// It accepts only the verbs of PrivVerbs, checked, and runs them without a shell.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/PrivVerbs.h"

int main(int argc, char** argv) {
    // Before anything else: the caller waits for this process id.
    const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
    ssize_t ignored = ::write(STDOUT_FILENO, &self, sizeof self);
    (void)ignored;
    // The caller stops reading after the pid; what the verb prints goes to standard error.
    ::dup2(STDERR_FILENO, STDOUT_FILENO);

    // pkexec already starts us with a clean environment; a root run never takes
    // its folders from the caller.
    if (std::getenv("PKEXEC_UID")) ::unsetenv("TARVELLE_ROOT");
    ::umask(022);
    if (::chdir("/") != 0) return 1;

    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto checked = tarvelle::PrivVerbs::check(args);
    if (!checked.verb) {
        std::fprintf(stderr, "tarvelle-priv: refused: %s\n%s\n", checked.refusal.c_str(), tarvelle::PrivVerbs::usage());
        return 2;
    }
    return tarvelle::PrivVerbs::execute(*checked.verb);
}
