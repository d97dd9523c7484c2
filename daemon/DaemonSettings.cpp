/*
 * Reads the daemon's settings from environment variables and command-line arguments, using one
 * table that maps each option name to a DaemonSettings member holding either a millisecond
 * duration or an int count. parse starts from the defaults and applies every environment variable
 * that is set, in table order, then each argument in order. Arguments therefore override the
 * environment, and a later argument overrides an earlier one. Every value passes through apply,
 * and the first bad value or unknown argument stops parsing with its reason. clientSettings passes
 * the connect retry pair on to the kernel client.
 */
#include "daemon/DaemonSettings.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace tarvelle {

namespace {

// In each table entry exactly one of the two member pointers is set; apply writes through duration
// when it is non-null, otherwise through count.
struct Option {
    const char* name;
    std::chrono::milliseconds DaemonSettings::*duration;
    int DaemonSettings::*count;
};

constexpr Option kOptions[] = {
    {"main-loop-ms", &DaemonSettings::mainLoopPeriod, nullptr},
    {"save-period-ms", &DaemonSettings::savePeriod, nullptr},
    {"first-listing-ms", &DaemonSettings::firstListingDelay, nullptr},
    {"listing-interval-ms", &DaemonSettings::listingInterval, nullptr},
    {"queue-room-ms", &DaemonSettings::queueRoomWait, nullptr},
    {"queue-room-gap-ms", &DaemonSettings::queueRoomGap, nullptr},
    {"last-reply-ms", &DaemonSettings::lastReplyWait, nullptr},
    {"connection-check-ms", &DaemonSettings::connectionCheck, nullptr},
    {"reconnect-first-ms", &DaemonSettings::reconnectFirst, nullptr},
    {"reconnect-max-ms", &DaemonSettings::reconnectMax, nullptr},
    {"connect-retries", nullptr, &DaemonSettings::connectRetries},
    {"connect-retry-gap-ms", &DaemonSettings::connectRetryGap, nullptr},
    {"log-handles", nullptr, &DaemonSettings::logHandles},
    {"watch-pass-ms", &DaemonSettings::watchPass, nullptr},
    {"list-checks", nullptr, &DaemonSettings::listChecks},
    {"list-check-gap-ms", &DaemonSettings::listCheckGap, nullptr},
    {"dns-period-ms", &DaemonSettings::dnsPeriod, nullptr},
};

std::string envName(const char* option) {
    std::string name = "TARVELLED_";
    // Example: "list-check-gap-ms" becomes "TARVELLED_LIST_CHECK_GAP_MS".
    for (const char* c = option; *c; ++c) name += *c == '-' ? '_' : static_cast<char>(std::toupper(*c));
    return name;
}

Result<void> apply(DaemonSettings& s, const Option& o, const std::string& text, const std::string& source) {
    // errno is cleared so that an ERANGE seen afterwards comes from this strtoll.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // Rejected values include an empty text, trailing characters ("10ms", "5 "), overflow,
    // negatives and anything above int's maximum. strtoll still accepts leading spaces and a '+'.
    if (text.empty() || *end != '\0' || errno != 0 || v < 0 || v > std::numeric_limits<int>::max())
        return Failure{source + ": not a number from 0 to 2147483647: \"" + text + "\""};
    if (o.duration)
        s.*o.duration = std::chrono::milliseconds(v);
    else
        s.*o.count = static_cast<int>(v);
    return {};
}

}  // namespace

ClientSettings DaemonSettings::clientSettings() const {
    // Only the two connect fields are copied; every other ClientSettings field keeps its default.
    ClientSettings c;
    c.connectRetries = connectRetries;
    c.connectRetryGap = connectRetryGap;
    return c;
}

Result<DaemonSettings> DaemonSettings::parse(const std::vector<std::string>& args) {
    DaemonSettings s;
    for (const Option& o : kOptions) {
        const std::string name = envName(o.name);
        if (const char* v = std::getenv(name.c_str()))
            if (auto applied = apply(s, o, v, name); !applied) return Failure{applied.error()};
    }
    // Index 0 is the program name and is skipped.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const Option* match = nullptr;
        std::string value;
        for (const Option& o : kOptions) {
            const std::string prefix = std::string("--") + o.name + "=";
            // The prefix includes the '=', so "--queue-room-ms=" never matches
            // "--queue-room-gap-ms=10", and a bare "--list-checks" with no '=' is unknown.
            if (a.compare(0, prefix.size(), prefix) == 0) {
                match = &o;
                value = a.substr(prefix.size());
                break;
            }
        }
        if (!match) return Failure{"unknown option \"" + a + "\""};
        // An empty value such as "--list-checks=" matches an option but then fails in apply, with
        // the whole argument named as the source.
        if (auto applied = apply(s, *match, value, a); !applied) return Failure{applied.error()};
    }
    return s;
}

}  // namespace tarvelle
