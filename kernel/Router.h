// Request routing: a table from (act1, act2, with or without a body) to the
// handler that serves it. A handler answers false for a request of its key
// that it does not serve after all (a wrong act3 or arg1); the router then
// answers "not served" as it does for a key missing from the table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>

#include "Sessions.h"

namespace tarvelle::kpeer {

enum class Body { Without, With, Either };

class Router {
public:
    using Handler = std::function<bool(Client&, const TransRef&)>;

    explicit Router(Sessions& sessions) : mSessions(sessions) {}

    // act1 is known, with this text for what it does not serve.
    void family(std::uint32_t act1, std::string notServed);
    // Runs before the table for every request of act1; true when it took the request.
    void first(std::uint32_t act1, Handler handler);
    void add(std::uint32_t act1, std::uint32_t act2, Body body, Handler handler);

    void dispatch(Client& c, const TransRef& t);

private:
    using Key = std::tuple<std::uint32_t, std::uint32_t, Body>;
    struct Family {
        std::string notServed;
        Handler first;
    };

    Sessions& mSessions;
    std::map<std::uint32_t, Family> mFamilies;
    std::map<Key, Handler> mRoutes;
};

// A member function of a service as a route handler.
template <class Service>
Router::Handler by(Service& service, bool (Service::*fn)(Client&, const TransRef&)) {
    return [&service, fn](Client& c, const TransRef& t) { return (service.*fn)(c, t); };
}

}  // namespace tarvelle::kpeer
