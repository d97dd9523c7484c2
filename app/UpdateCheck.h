#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace tarvelle {

class Preferences;

// Fetches the update feed. done runs once on the main thread with the bytes,
// or with nothing on any failure (network, time-out, too large).
class FeedFetcher {
public:
    virtual ~FeedFetcher() = default;
    virtual void fetch(const QUrl& url, std::function<void(QByteArray)> done) = 0;
};

// HTTP(S) GET without the cache, with a transfer time-out and a size limit.
class NetworkFeedFetcher : public FeedFetcher {
public:
    explicit NetworkFeedFetcher(std::chrono::milliseconds transferTimeout, qint64 maxBytes = 1 << 20);
    ~NetworkFeedFetcher() override;
    void fetch(const QUrl& url, std::function<void(QByteArray)> done) override;

private:
    std::chrono::milliseconds mTimeout;
    qint64 mMaxBytes;
    std::unique_ptr<QNetworkAccessManager> mManager;
};

// The user's answer to the update alert.
enum class UpdateAnswer { GoAway, MoreInfo, Ignore };

// Shows the update alert on the main thread without blocking it; answered runs
// once when the user has chosen.
class UpdatePrompt {
public:
    virtual ~UpdatePrompt() = default;
    virtual void offer(const QString& version, std::function<void(UpdateAnswer)> answered) = 0;
};

struct UpdateCheckSettings {
    std::chrono::milliseconds firstDelay{60 * 1000};
    std::chrono::milliseconds period{21600LL * 1000};
    // No check while the process is younger than this.
    std::chrono::seconds startGuard{10};
    // The feed's address (no built-in host: nothing is checked while empty);
    // an address without scheme is taken as https.
    QString feedUrl;
    QString downloadPage;
};

// The periodic check for a newer release. Lives on the main thread: the fetch
// is asynchronous, so the loop is a timer and nothing here blocks.
class UpdateCheck : public QObject {
    Q_OBJECT
public:
    using Opener = std::function<void(const QString& url)>;

    UpdateCheck(Preferences& prefs, FeedFetcher& fetcher, UpdatePrompt& prompt, Opener openUrl,
                UpdateCheckSettings settings, QObject* parent = nullptr);

    // isVersion:greaterThan: -- (major, minor, patch, build) compared as
    // numbers; a missing part counts as 0; equal texts are never newer.
    static bool isVersionGreaterThan(const QString& a, const QString& b);
    // A feed version is used only when it is digits and dots, at most 32 characters.
    static bool isPlainVersion(const QString& text);
    // The release to offer for the kind of releases wanted; none for an unknown kind.
    static std::optional<QString> candidate(const QString& stable, const QString& beta, const QString& kind);
    // The feed's address after the settings: https where no scheme was given.
    static QUrl feedAddress(const QString& setting);

    void setCurrentVersion(const QString& version) { mCurrentVersion = version; }
    void setStartupTime(std::int64_t secondsSinceEpoch) { mStartupTime = secondsSinceEpoch; }
    void setCheckEnabled(bool on) { mPrefCheckForUpdate = on; }
    void setUpdateType(const QString& type) { mPrefCheckForUpdateType = type; }
    bool checkEnabled() const { return mPrefCheckForUpdate; }

    // checkForUpdateLoop: -- first check after the first delay, then every period.
    void startLoop();
    // checkForUpdate: -- one check; returns at once, the answer comes later.
    void checkForUpdate();
    bool busy() const { return mFetching || mOffering; }

signals:
    // A check ended (offered or not); for tests and the log.
    void checkFinished(bool offered);

private:
    void loopPass();
    void feedArrived(const QByteArray& bytes);

    Preferences& mPrefs;
    FeedFetcher& mFetcher;
    UpdatePrompt& mPrompt;
    Opener mOpenUrl;
    UpdateCheckSettings mSettings;
    QTimer mTimer;
    QString mCurrentVersion;
    std::int64_t mStartupTime = 0;
    bool mPrefCheckForUpdate = true;
    QString mPrefCheckForUpdateType = QStringLiteral("Stable and Beta Releases");
    bool mFetching = false;
    bool mOffering = false;
};

}  // namespace tarvelle
