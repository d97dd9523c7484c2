#pragma once

#include "NotificationBus.h"
#include "ui/AppBus.h"

namespace tarvelle {

// The notifications over the session bus, with the bus's sender checks.
class AppBusNotifications : public NotificationBus {
public:
    void post(const QString& name, const QString& object) override { AppBus::instance().post(name, object); }
    void observe(const QString& name, const QStringList& allowedSenders, QObject* context,
                 std::function<void(const QString& object)> slot) override {
        AppBus::instance().observe(name, allowedSenders, context, std::move(slot));
    }
};

}  // namespace tarvelle
