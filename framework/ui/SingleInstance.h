#pragma once

#include <QString>
#include <functional>

namespace tarvelle {

// One running instance per application and user session, by the application's
// well-known bus name.
class SingleInstance {
public:
    // Path and interface of the method a second start calls on the first.
    static constexpr const char* kPath = "/vantorial/tarvelle/Instance";
    static constexpr const char* kInterface = "vantorial.tarvelle.Instance";

    // Main thread, before windows are made. True when this process now owns the
    // name (onShowRequested then runs on the main thread whenever another start
    // asks to be shown); false when another instance runs: it has been asked to
    // show itself and the caller exits 0. Without a session bus this process
    // runs alone and the answer is true.
    static bool claim(const QString& appName, std::function<void()> onShowRequested);
};

}  // namespace tarvelle
