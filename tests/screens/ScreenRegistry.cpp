/*
 * Keeps the list of window pictures in a function-local static, so registrars running during
 * static initialisation find it built; a repeated name throws std::logic_error.
 */
#include "ScreenRegistry.h"

#include <stdexcept>

namespace tarvelle::screens {

namespace {
std::vector<Screen>& screens() {
    static std::vector<Screen> all;
    return all;
}
}  // namespace

void registerScreen(const std::string& name, ScreenFactory make) {
    for (const Screen& s : screens())
        if (s.name == name) throw std::logic_error("window picture registered twice: " + name);
    screens().push_back(Screen {name, std::move(make)});
}

const std::vector<Screen>& registeredScreens() { return screens(); }

}  // namespace tarvelle::screens
