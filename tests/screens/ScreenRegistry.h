#pragma once
// Window pictures: every module registers its windows and sheets here, filled
// with sample data, and tarvelle-screens renders each one offscreen to
// DIR/<name>.png.
//
//   TARVELLE_SCREEN("policydesk-rule-window") {
//       auto* w = new PolicyDeskWindow(...);  // the caller owns it
//       return w;
//   }

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

namespace tarvelle::screens {

// Makes the top-level widget to render; the caller owns it. Runs on the main
// thread with the application object made.
using ScreenFactory = std::function<QWidget*()>;

struct Screen {
    std::string name;
    ScreenFactory make;
};

void registerScreen(const std::string& name, ScreenFactory make);
// In registration order.
const std::vector<Screen>& registeredScreens();

struct Registrar {
    Registrar(const std::string& name, ScreenFactory make) { registerScreen(name, std::move(make)); }
};

}  // namespace tarvelle::screens

#define TARVELLE_SCREEN_JOIN2(a, b) a##b
#define TARVELLE_SCREEN_JOIN(a, b) TARVELLE_SCREEN_JOIN2(a, b)
#define TARVELLE_SCREEN_IMPL(name, id)                                                                              \
    static QWidget* TARVELLE_SCREEN_JOIN(tarvelleScreen_, id)();                                                    \
    static const ::tarvelle::screens::Registrar TARVELLE_SCREEN_JOIN(tarvelleScreenRegistrar_, id)(                 \
        name, &TARVELLE_SCREEN_JOIN(tarvelleScreen_, id));                                                          \
    static QWidget* TARVELLE_SCREEN_JOIN(tarvelleScreen_, id)()
#define TARVELLE_SCREEN(name) TARVELLE_SCREEN_IMPL(name, __COUNTER__)
