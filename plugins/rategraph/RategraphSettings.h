// The plug-in's fixed times, reachable by tests so they run in milliseconds.
#pragma once

#include <chrono>

namespace tarvelle::rategraph {

struct RategraphSettings {
    std::chrono::milliseconds monitorLoop{1000};  // the window controller's redraw
    std::chrono::milliseconds fadeStep{20};       // overlay fade timer
};

}  // namespace tarvelle::rategraph
