/*
 * Keeps one row per application with a live connection count. Open and close events from the
 * processor thread feed it, while the table and the update loop read it. Rows are keyed by
 * executable path, else by local service name for incoming sockets, else "Unknown". A row whose
 * count falls to zero lingers idleLingerSeconds before delOldAppls removes it. The row vector and
 * the name map change together under one mutex, while each row guards its count and expiry with
 * its own lock; MonitorRounds turns periodic polling into sweeps and status-change signals.
 */
#include "ApplTableDataSource.h"

#include <netdb.h>
#include <netinet/in.h>

#include <array>

#include "records/TarvelleSock.h"

namespace tarvelle::socketlist {

namespace {


// Looks the port up as a tcp service, falling back to the number, so a port with no entry such as
// 49152 gives "49152"; the port is cut to 16 bits.
QString serviceName(std::uint32_t port) {
    // The reentrant form: the processor thread and tests may look up at once.
    servent entry{};
    servent* found = nullptr;
    std::array<char, 1024> buffer{};
    if (::getservbyport_r(static_cast<int>(htons(static_cast<std::uint16_t>(port))), "tcp", &entry, buffer.data(),
                          buffer.size(), &found) == 0 &&
        found && found->s_name)
        return QString::fromLocal8Bit(found->s_name);
    return QString::number(port);
}

}  // namespace

QString rowKeyForSock(const TarvelleSock& sock) {
    // A path beginning "<Failed" counts as unresolved, as does an empty one.
    if (const auto path = sock.getApplication(); path && !path->empty() && !path->starts_with("<Failed"))
        return QString::fromStdString(*path);
    // Sockets without a usable path that are not incoming, or whose direction is unknown, all
    // share the Unknown row.
    if (sock.getDirection().value_or(0) == SockDirection::kIncoming)
        return serviceName(sock.getLocalPort().value_or(0));
    return QStringLiteral("Unknown");
}

QString connectionCountText(std::uint32_t count) {
    // Example: 1 gives "1 connection", 0 gives "0 connections".
    return QStringLiteral("%1 %2").arg(count).arg(count == 1 ? QStringLiteral("connection")
                                                             : QStringLiteral("connections"));
}

QString statusText(std::size_t applications, std::uint32_t connections) {
    // Example: statusText(1, 3) gives "1 application and 3 connections".
    return QStringLiteral("%1 application%2 and %3 connection%4")
        .arg(applications)
        .arg(applications == 1 ? QString() : QStringLiteral("s"))
        .arg(connections)
        .arg(connections == 1 ? QString() : QStringLiteral("s"));
}

QString initialStatusText() { return QStringLiteral("0 application and 0 connections"); }

// ---- Row ---------------------------------------------------------------------

AM_ApplObject::AM_ApplObject(QString name, QString origName, std::uint32_t count, QImage icon)
    : mCount(count), mName(std::move(name)), mOrigName(std::move(origName)), mIcon(std::move(icon)) {}

std::uint32_t AM_ApplObject::count() const {
    std::lock_guard guard(mLock);
    return mCount;
}

std::int64_t AM_ApplObject::timeout() const {
    std::lock_guard guard(mLock);
    return mTimeout;
}

// A new connection cancels any pending expiry.
void AM_ApplObject::incrementCount() {
    std::lock_guard guard(mLock);
    ++mCount;
    mTimeout = 0;
}

// Returns false when the count is already zero, so the caller leaves the total alone. On reaching
// zero the row expires at now + linger: now 1000 with linger 30 makes it removable from 1030.
bool AM_ApplObject::decrementCount(std::int64_t now, std::uint32_t linger) {
    std::lock_guard guard(mLock);
    if (mCount == 0) return false;
    if (--mCount == 0) mTimeout = now + linger;
    return true;
}

// ---- Data source -------------------------------------------------------------

AM_ApplTableDataSource::AM_ApplTableDataSource(SocketlistSettings settings, IconSource icons)
    : mSettings(std::move(settings)), mIcons(std::move(icons)) {
    mAppls.reserve(50);
    mApplsByName.reserve(50);
}

// Two phases: a locked check for an existing row, then the icon load without the lock, then a
// locked insert.
void AM_ApplTableDataSource::addSock(const TarvelleSock& sock) {
    const QString key = rowKeyForSock(sock);
    {
        std::lock_guard guard(mLock);
        if (auto it = mApplsByName.find(key); it != mApplsByName.end()) {
            it->second->incrementCount();
            ++mSockCount;
            return;
        }
    }
    // The icon is read from disk outside the lock the table's reader needs.
    const auto path = sock.getApplication();
    const QString origName = path ? QString::fromStdString(*path) : QString();
    // Icons are loaded only for rows keyed by the executable path; service-name and Unknown rows
    // get a null image.
    QImage icon = mIcons && key == origName ? mIcons(origName) : QImage();
    std::lock_guard guard(mLock);
    // Checked again because another thread may have added the same key while unlocked; the icon
    // just loaded is then dropped.
    if (auto it = mApplsByName.find(key); it != mApplsByName.end()) {
        it->second->incrementCount();
    } else {
        auto row = std::make_shared<AM_ApplObject>(key, origName, 1, std::move(icon));
        mApplsByName.emplace(key, row);
        mAppls.push_back(std::move(row));
    }
    ++mSockCount;
}

void AM_ApplTableDataSource::delSock(const TarvelleSock& sock) {
    const QString key = rowKeyForSock(sock);
    std::lock_guard guard(mLock);
    auto it = mApplsByName.find(key);
    // A close for an application with no row is ignored.
    if (it == mApplsByName.end()) return;
    // A close the row never counted (a listing after the open, a repeated
    // close) must not wrap the total around.
    if (it->second->decrementCount(mSettings.now(), mSettings.idleLingerSeconds) && mSockCount > 0) --mSockCount;
}

// Callers holding copies from getArray keep their rows, since rows are shared.
void AM_ApplTableDataSource::delAll() {
    std::lock_guard guard(mLock);
    mAppls.clear();
    mApplsByName.clear();
    mSockCount = 0;
}

// A row goes only when its count is zero and its expiry is not after now; with expiry 1030 it
// stays at now 1029 and goes at 1030.
std::size_t AM_ApplTableDataSource::delOldAppls() {
    std::lock_guard guard(mLock);
    const std::int64_t now = mSettings.now();
    std::size_t removed = 0;
    std::erase_if(mAppls, [&](const ApplRef& row) {
        if (row->count() != 0 || row->timeout() > now) return false;
        // The name map entry is erased together with the vector element, keeping both in step.
        mApplsByName.erase(row->name());
        ++removed;
        return true;
    });
    return removed;
}

std::size_t AM_ApplTableDataSource::count() const {
    std::lock_guard guard(mLock);
    return mAppls.size();
}

std::uint32_t AM_ApplTableDataSource::sockCount() const {
    std::lock_guard guard(mLock);
    return mSockCount;
}

// A copy of the row pointers, so the reader can iterate without holding the lock.
std::vector<ApplRef> AM_ApplTableDataSource::getArray() const {
    std::lock_guard guard(mLock);
    return mAppls;
}

// ---- Update rounds -----------------------------------------------------------

MonitorRounds::MonitorRounds(AM_ApplTableDataSource& source, int sweepEveryRounds)
    : mSource(source), mSweepEvery(sweepEveryRounds) {}

// reload is set when a sweep removed rows or the totals changed; status is set only on a change.
// Example: with sweepEvery 3 the counter runs 1, 2, 3 and the third round sweeps.
MonitorRounds::Round MonitorRounds::round() {
    Round r;
    if (++mCounter >= mSweepEvery) {
        mCounter = 0;
        r.reload = mSource.delOldAppls() != 0;
    }
    const std::size_t appls = mSource.count();
    const std::uint32_t conns = mSource.sockCount();
    // Comparing with the last shown totals keeps unchanged rounds from posting anything.
    if (appls != mShownAppls || conns != mShownConns) {
        mShownAppls = appls;
        mShownConns = conns;
        r.status = statusText(appls, conns);
        r.reload = true;
    }
    return r;
}

}  // namespace tarvelle::socketlist
