/*
 * Joins name and reason as "name: reason" for what(), keeping both apart for callers.
 */
#include "client/TarvelleException.h"

#include <utility>

namespace tarvelle {

TarvelleException::TarvelleException(std::string name, std::string reason)
    : std::runtime_error(name + ": " + reason), mName(std::move(name)), mReason(std::move(reason)) {}

}  // namespace tarvelle
