#pragma once

#include <stdexcept>
#include <string>

namespace tarvelle {

// A failure the design names: "AddTransException", "SocketException"...
// The name is what callers switch on; the reason is for people.
class TarvelleException : public std::runtime_error {
public:
    TarvelleException(std::string name, std::string reason);

    const std::string& name() const noexcept { return mName; }
    const std::string& reason() const noexcept { return mReason; }

private:
    std::string mName;
    std::string mReason;
};

}  // namespace tarvelle
