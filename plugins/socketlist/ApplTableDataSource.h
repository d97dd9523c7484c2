#pragma once
// The application monitor's rows: one per application with open connections.
// Owner: the controller. Written by the client's processor thread (socket
// listing and monitoring-rule events) and the update loop; read on the main
// thread. Every access holds the data source's lock; a row's count and
// timeout are changed under the row's own lock.

#include <QImage>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "SocketlistSettings.h"

namespace tarvelle {
class TarvelleSock;
}

namespace tarvelle::socketlist {

// The row name a socket is counted under: its process path; without one (or
// with the "<Failed..." placeholder) the local port's service name for an
// incoming socket (direction 1), else "Unknown".
QString rowKeyForSock(const TarvelleSock& sock);

// "1 connection", "2 connections", "0 connections".
QString connectionCountText(std::uint32_t count);
// "%d application%s and %d connection%s".
QString statusText(std::size_t applications, std::uint32_t connections);
// What the status line shows before the numbers first change.
QString initialStatusText();

// One row.
class AM_ApplObject {
public:
    // initWithName:origName:andCount: -- the icon is loaded by the caller.
    AM_ApplObject(QString name, QString origName, std::uint32_t count, QImage icon);

    const QString& name() const { return mName; }
    const QString& origName() const { return mOrigName; }
    std::uint32_t count() const;
    std::int64_t timeout() const;
    const QImage& icon() const { return mIcon; }

    void incrementCount();
    // False when the count was already 0 (then nothing changes).
    bool decrementCount(std::int64_t now, std::uint32_t linger);

private:
    mutable std::mutex mLock;
    std::uint32_t mCount;
    std::int64_t mTimeout = 0;
    const QString mName;
    const QString mOrigName;
    const QImage mIcon;
};

using ApplRef = std::shared_ptr<AM_ApplObject>;

class AM_ApplTableDataSource {
public:
    // Loads a row's icon from its process path; may run on any thread.
    using IconSource = std::function<QImage(const QString& processPath)>;

    explicit AM_ApplTableDataSource(SocketlistSettings settings = {}, IconSource icons = {});

    void addSock(const TarvelleSock& sock);
    void delSock(const TarvelleSock& sock);
    void delAll();
    // Removes the idle rows whose timeout has passed; answers how many.
    std::size_t delOldAppls();

    std::size_t count() const;
    std::uint32_t sockCount() const;
    std::vector<ApplRef> getArray() const;

private:
    SocketlistSettings mSettings;
    IconSource mIcons;
    mutable std::mutex mLock;
    std::vector<ApplRef> mAppls;
    std::unordered_map<QString, ApplRef> mApplsByName;
    std::uint32_t mSockCount = 0;
};

// The update loop's bookkeeping, one call per round (the thread lives in
// the controller): sweeps every few rounds and tells what to show.
class MonitorRounds {
public:
    struct Round {
        bool reload = false;
        std::optional<QString> status;  // set when the status line changes
    };
    MonitorRounds(AM_ApplTableDataSource& source, int sweepEveryRounds);
    Round round();

private:
    AM_ApplTableDataSource& mSource;
    int mSweepEvery;
    int mCounter = 0;
    std::size_t mShownAppls = 0;
    std::uint32_t mShownConns = 0;
};

}  // namespace tarvelle::socketlist
