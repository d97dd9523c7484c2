// Rule parts for matcher tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "records/TarvelleRule.h"

namespace tarvelle::test {

// Builds one connection entry for a rule. addr and port are parsed from text with setStringValue.
// A parse failure is recorded as a test failure that names the text, but the entry is still
// returned. enabled defaults to RuleFlag::kOn.
inline std::shared_ptr<TarvelleConn> conn(std::uint32_t endpoint, std::uint32_t direction, std::uint32_t protocol,
                                          const char* addr, const char* port, std::uint32_t enabled = RuleFlag::kOn) {
    auto c = std::make_shared<TarvelleConn>();
    c->setEnabled(enabled);
    c->setEndpoint(endpoint);
    c->setDirection(direction);
    c->setProtocol(protocol);
    auto a = std::make_shared<TarvelleAddr>();
    EXPECT_TRUE(a->setStringValue(addr)) << addr;
    c->setAddr(a);
    auto p = std::make_shared<TarvellePort>();
    EXPECT_TRUE(p->setStringValue(port)) << port;
    c->setPort(p);
    return c;
}

}  // namespace tarvelle::test
