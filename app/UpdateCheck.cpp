/*
 * Checks for a newer release on a timer: a repeating timer calls loopPass, which runs
 * checkForUpdate; that asks the FeedFetcher for the feed, and feedArrived reads it as a property
 * list, picks the stable or beta version by the preferred kind and hands a newer one to the
 * UpdatePrompt. The mFetching and mOffering flags stay set through the asynchronous fetch and the
 * open alert, so no second check starts meanwhile. An "Ignore" answer is kept in preferences under
 * the ignored-version key until a different release is offered.
 */
#include "UpdateCheck.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <array>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/Diagnostics.h"
#include "client/PlistFile.h"
#include "ui/Preferences.h"

namespace tarvelle {

namespace {

// The two update kinds the preference may hold; candidate compares the preference against these
// exact texts.
const QString kStableOnly = QStringLiteral("Stable Releases Only");
const QString kStableAndBeta = QStringLiteral("Stable and Beta Releases");
// Preference key holding the version the user chose to ignore.
const QString kIgnoredVersion = QStringLiteral("update_iversion");

// major, minor, patch and build as strtol reads them: each number starts one
// character after the one that ended the previous; a place past the end is 0.
std::array<long, 4> versionParts(const QString& text) {
    const std::string s = text.toStdString();
    std::array<long, 4> parts{};
    // Example "1.2.3" (size 5): strtol reads 1 and pos becomes 2, then 2 and pos 4, then 3 ending
    // at 5 and pos 6; the fourth pass breaks since 6 > 5, so build stays 0. Only one separator is
    // skipped, so "1..2" gives 1, 0, 2, 0.
    std::size_t pos = 0;
    for (long& part : parts) {
        // pos equal to size is still read: start points at the terminating null, strtol yields 0,
        // so only pos > size stops the loop.
        if (pos > s.size()) break;
        const char* start = s.c_str() + pos;
        char* end = nullptr;
        part = std::strtol(start, &end, 10);
        pos += static_cast<std::size_t>(end - start) + 1;
    }
    return parts;
}

}  // namespace

// ---- Fetching ------------------------------------------------------------------

NetworkFeedFetcher::NetworkFeedFetcher(std::chrono::milliseconds transferTimeout, qint64 maxBytes)
    : mTimeout(transferTimeout), mMaxBytes(maxBytes), mManager(std::make_unique<QNetworkAccessManager>()) {}

NetworkFeedFetcher::~NetworkFeedFetcher() = default;

void NetworkFeedFetcher::fetch(const QUrl& url, std::function<void(QByteArray)> done) {
    QNetworkRequest request(url);
    request.setTransferTimeout(static_cast<int>(mTimeout.count()));
    // Both cache attributes are off, so each check reads the live feed and leaves nothing cached.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    QNetworkReply* reply = mManager->get(request);
    const qint64 limit = mMaxBytes;
    // Aborting makes the reply finish with an error, so done gets an empty array instead of a
    // partial feed.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, limit](qint64 received, qint64) {
        if (received > limit) reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done = std::move(done)] {
        // deleteLater defers deletion to the event loop, so reading the error and body below is
        // still valid.
        reply->deleteLater();
        if (reply->error() != QNetworkReply::NoError) return done({});
        done(reply->readAll());
    });
}

// ---- Checking ------------------------------------------------------------------

UpdateCheck::UpdateCheck(Preferences& prefs, FeedFetcher& fetcher, UpdatePrompt& prompt, Opener openUrl,
                         UpdateCheckSettings settings, QObject* parent)
    : QObject(parent),
      mPrefs(prefs),
      mFetcher(fetcher),
      mPrompt(prompt),
      mOpenUrl(std::move(openUrl)),
      mSettings(std::move(settings)) {
    // Repeating timer: startLoop starts it with the first delay, and loopPass switches it to the
    // period.
    mTimer.setSingleShot(false);
    connect(&mTimer, &QTimer::timeout, this, &UpdateCheck::loopPass);
}

// Equal texts are never newer; otherwise the arrays compare part by part, so "1.10" beats "1.9"
// (10 > 9), while "1.2" and "1.2.0" parse alike and neither is greater.
bool UpdateCheck::isVersionGreaterThan(const QString& a, const QString& b) {
    if (a == b) return false;
    return versionParts(a) > versionParts(b);
}

bool UpdateCheck::isPlainVersion(const QString& text) {
    // Anchored, so the whole text must be 1 to 32 digits or dots; "1.2b" or an empty text fails.
    static const QRegularExpression plain(QRegularExpression::anchoredPattern(QStringLiteral("[0-9.]{1,32}")));
    return plain.match(text).hasMatch();
}

std::optional<QString> UpdateCheck::candidate(const QString& stable, const QString& beta, const QString& kind) {
    if (kind.isEmpty() || kind == kStableOnly) return stable;
    // When stable and beta are equal, the comparison is false and beta is returned, which is the
    // same text.
    if (kind == kStableAndBeta) return isVersionGreaterThan(stable, beta) ? stable : beta;
    return std::nullopt;
}

QUrl UpdateCheck::feedAddress(const QString& setting) {
    const QString text = setting.trimmed();
    if (text.isEmpty()) return {};
    QUrl url = text.contains(QStringLiteral("://")) ? QUrl(text) : QUrl(QStringLiteral("https://") + text);
    if (!url.isValid() || url.host().isEmpty()) return {};
    if (url.path().isEmpty() || url.path() == QLatin1String("/")) url.setPath(QStringLiteral("/latest.xml"));
    return url;
}

void UpdateCheck::startLoop() {
    mTimer.start(static_cast<int>(mSettings.firstDelay.count()));
}

void UpdateCheck::loopPass() {
    // The first timeout comes after firstDelay; from then on the timer runs at the period. While
    // the preference is off, the timer keeps running and only the check is skipped.
    mTimer.setInterval(static_cast<int>(mSettings.period.count()));
    if (mPrefCheckForUpdate) checkForUpdate();
}

void UpdateCheck::checkForUpdate() {
    const std::int64_t now = QDateTime::currentSecsSinceEpoch();
    // With a guard of 10 s and start time T, a check at T+10 returns and one at T+11 goes on; a
    // start time left at 0 lets every check pass.
    if (now - mSettings.startGuard.count() <= mStartupTime) return;
    if (mCurrentVersion.isEmpty()) return;
    const QUrl url = feedAddress(mSettings.feedUrl);
    if (url.isEmpty()) return;
    // One check at a time: a second one would only offer the same release twice.
    if (busy()) return;
    mFetching = true;
    QPointer<UpdateCheck> self(this);
    // self is a QPointer, so a feed arriving after this object is gone is dropped; mFetching
    // clears before feedArrived runs.
    mFetcher.fetch(url, [self](QByteArray bytes) {
        if (!self) return;
        self->mFetching = false;
        self->feedArrived(bytes);
    });
}

void UpdateCheck::feedArrived(const QByteArray& bytes) {
    auto finish = [this](bool offered) { emit checkFinished(offered); };
    // Every return below goes through finish, so checkFinished is emitted once per fetched feed.
    if (bytes.isEmpty()) return finish(false);
    std::string unread;
    const auto feed = PlistFile::parse(std::vector<char>(bytes.begin(), bytes.end()), &unread);
    if (!feed) {
        diag("UpdateCheck::checkForUpdate", "the update feed is not read: %s", unread.c_str());
        return finish(false);
    }
    const auto stable = feed->string("Tarvelle FW Stable");
    const auto beta = feed->string("Tarvelle FW Beta");
    // Both keys must be present strings, even when only stable releases are wanted.
    if (!stable || !beta) return finish(false);
    const QString stableText = QString::fromStdString(*stable);
    const QString betaText = QString::fromStdString(*beta);
    // Nothing but a plain version text from the feed reaches the alert.
    if (!isPlainVersion(stableText) || !isPlainVersion(betaText)) return finish(false);

    const auto offer = candidate(stableText, betaText, mPrefCheckForUpdateType);
    // An unknown kind yields nullopt and offers nothing.
    if (!offer || !isVersionGreaterThan(*offer, mCurrentVersion)) return finish(false);
    // A stored ignore naming a different release is removed, so ignoring one version does not
    // silence later ones.
    if (mPrefs.contains(kIgnoredVersion)) {
        if (mPrefs.value(kIgnoredVersion).toString() == *offer) return finish(false);
        mPrefs.remove(kIgnoredVersion);
    }

    // mOffering keeps busy() true until the answer arrives, so no new check starts while the alert
    // is open.
    mOffering = true;
    QPointer<UpdateCheck> self(this);
    const QString version = *offer;
    mPrompt.offer(version, [self, version](UpdateAnswer answer) {
        if (!self) return;
        self->mOffering = false;
        // MoreInfo opens the download page only when one is set and an opener was given; GoAway
        // changes nothing.
        if (answer == UpdateAnswer::MoreInfo && !self->mSettings.downloadPage.isEmpty() && self->mOpenUrl)
            self->mOpenUrl(self->mSettings.downloadPage);
        else if (answer == UpdateAnswer::Ignore)
            self->mPrefs.setValue(kIgnoredVersion, version);
    });
    // Reports that an alert was offered, not its answer; with a prompt that answers at once,
    // mOffering is already false here.
    finish(true);
}

}  // namespace tarvelle
