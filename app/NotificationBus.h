#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

namespace tarvelle {

// The notifications the two applications exchange. Production forwards to the
// session-bus AppBus; tests use a recording fake. allowedSenders are
// application names whose bus name the sender must own (empty: any sender).
class NotificationBus {
public:
    virtual ~NotificationBus() = default;
    virtual void post(const QString& name, const QString& object) = 0;
    virtual void observe(const QString& name, const QStringList& allowedSenders, QObject* context,
                         std::function<void(const QString& object)> slot) = 0;
};

// Names of the notifications and their senders.
namespace notice {
inline const QString kShell = QStringLiteral("TarvelleShell");
inline const QString kMenubar = QStringLiteral("TarvelleMB");
inline const QString kShowIcon = QStringLiteral("showIconInMenubar");
inline const QString kHideIcon = QStringLiteral("hideIconInMenubar");
inline const QString kEnable = QStringLiteral("actionEnableVtfw");
inline const QString kDoAutoActivate = QStringLiteral("actionDoAutoActivateAtStartup");
inline const QString kNoAutoActivate = QStringLiteral("actionNoAutoActivateAtStartup");
}  // namespace notice

}  // namespace tarvelle
