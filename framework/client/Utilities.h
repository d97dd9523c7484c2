#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tarvelle {

// Error alerts. Processes with windows install the Qt implementation of
// tarvelle-ui, which hands the alert to the main thread and returns at once;
// every other process logs (LogAlerts, the default).
class Alerts {
public:
    virtual ~Alerts() = default;
    // A warning with the single button "OK".
    virtual void showError(const std::string& message, const std::string& informative) = 0;
    // A warning with the single button "Quit"; then the application ends. Where
    // an event loop runs this may return before the alert is answered: callers
    // return too.
    virtual void showErrorAndQuit(const std::string& message, const std::string& informative) = 0;
};

class LogAlerts : public Alerts {
public:
    void showError(const std::string& message, const std::string& informative) override;
    // Ends the process with EXIT_FAILURE.
    void showErrorAndQuit(const std::string& message, const std::string& informative) override;
};

// Process-wide toolbox; the kernel client forwards its class operations here.
// Everything is stateless and callable from any thread, except the alert sink.
class Utilities {
public:
    using Clock = std::chrono::system_clock;

    // Seconds between the Unix epoch and 1 January 2001 00:00:00 UTC, the
    // reference date that the records' time stamps count from.
    static constexpr std::int64_t kReferenceDateUnix = 978307200;

    // ---- files and directories
    // True when the path opens as a directory whose listing yields an entry.
    static bool directoryExists(const std::string& path);
    // One level, mode 0700, then given to the real user and group; false when
    // it cannot be made (an existing directory included).
    static bool createDirectory(const std::string& path);
    static bool fileExists(const std::string& path);

    // ---- time
    // The moment the system booted (btime of /proc/stat, whole seconds); none
    // when it cannot be read or is 0. The only reader of the boot time.
    static std::optional<Clock::time_point> bootTime();
    static std::optional<Clock::time_point> bootTimeFromStat(const std::string& statFile);
    // The boot time in seconds since the reference date (the rule's boot stamp).
    static std::optional<std::int64_t> bootTimeSinceReferenceDate();
    // Seconds since boot; 0 when the boot time is unknown.
    static double uptime();
    // "01 Mar 2009 14:05:07.250": local time, English month names in every locale.
    static std::string dateToString(Clock::time_point date);

    // ---- processes, ports and errors
    // The path up to the first ".app"; none without one or when it starts the path.
    static std::optional<std::string> getApplicationShortName(const std::string& path);
    // The bundle icon file that an executable inside "X.app" names in
    // X.app/Contents/Info.plist (CFBundleIconFile, ".icns" added); none otherwise.
    static std::optional<std::string> bundleIconFile(const std::string& path);
    static std::optional<int> getParentProcessID(int pid);
    // The services database's name for the port (any protocol); none below 1,
    // above 65535 or without entry.
    static std::optional<std::string> portToServiceName(int port);
    static std::string getSocketErrorMessage(int error);
    // Kept for its callers; produces no output.
    static void hexDump(const void* bytes, std::size_t len);  // hexDump:len:

    // ---- opening and alerts
    // Opens a path or web address with the desktop's open tool, or starts an
    // installed program (an executable file) detached; waits for the open
    // tool, not for the program. Raises "RunOpenException" when no child can be
    // made or the tool/program cannot be executed. True when the open tool
    // reported success.
    static bool runOpenWithArgument(const std::string& argument);

    static void setAlerts(std::shared_ptr<Alerts> alerts);  // none restores LogAlerts
    static std::shared_ptr<Alerts> alerts();
    static void doErrorAndQuit(const std::string& message, const std::string& informative);  // doErrorAndQuit:aMessage:
    static void doError(const std::string& message, const std::string& informative);         // doError:aMessage:
};

}  // namespace tarvelle
