/*
 * Fills and consults the routing tables: family and first register per act1, add files a route,
 * and dispatch tries the family's first handler, then the table, and otherwise answers "not
 * served".
 */
#include "Router.h"

namespace tarvelle::kpeer {

void Router::family(std::uint32_t act1, std::string notServed) { mFamilies[act1].notServed = std::move(notServed); }

void Router::first(std::uint32_t act1, Handler handler) { mFamilies[act1].first = std::move(handler); }

void Router::add(std::uint32_t act1, std::uint32_t act2, Body body, Handler handler) {
    mRoutes[Key{act1, act2, body}] = std::move(handler);
}

void Router::dispatch(Client& c, const TransRef& t) {
    const MesgRef& m = t->mesg();
    if (!m) return;
    auto family = mFamilies.find(m->act1());
    if (family == mFamilies.end()) {
        mSessions.fail(c, *m, Error::kUnsupported, "unknown act1");
        return;
    }
    // A first handler that returns false lets the request fall through to the table.
    if (family->second.first && family->second.first(c, t)) return;
    auto route = mRoutes.find(Key{m->act1(), m->act2(), t->body() ? Body::With : Body::Without});
    // A request with a body tries its With route, one without its Without route, and either then
    // falls back to an Either route.
    if (route == mRoutes.end()) route = mRoutes.find(Key{m->act1(), m->act2(), Body::Either});
    if (route != mRoutes.end() && route->second(c, t)) return;
    mSessions.fail(c, *m, Error::kUnsupported, family->second.notServed.c_str());
}

}  // namespace tarvelle::kpeer
