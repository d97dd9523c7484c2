#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <mutex>
#include <set>

class QSoundEffect;

namespace tarvelle {

class MainThreadReceiver;

// The two sounds of the agent: "Pop" (a request is queued) and "Tink" (a
// connection-information event).
class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;
    // Any thread; an unknown name plays nothing.
    virtual void play(const QString& name) = 0;
    // Whether that sound is playing now.
    virtual bool isPlaying(const QString& name) const = 0;
};

// QSoundEffect with the project's own WAV files from the resources
// (":/tarvelle/sounds/<name>.wav"). Without a sound device nothing plays and
// nothing fails. Made on the main thread; plays there.
class QtSoundPlayer : public QObject, public SoundPlayer {
    Q_OBJECT
public:
    static QStringList names();  // "Pop", "Tink"
    static QString resource(const QString& name);

    explicit QtSoundPlayer(QObject* parent = nullptr);
    ~QtSoundPlayer() override;

    void play(const QString& name) override;
    bool isPlaying(const QString& name) const override;
    // Main thread: every sound has finished loading (or failed to).
    bool isLoaded() const;

private:
    void playOnMain(const QString& name);
    QSoundEffect* effect(const QString& name);

    QHash<QString, QSoundEffect*> mEffects;  // children
    // Plays asked for on other threads; closed when the player goes.
    const std::shared_ptr<MainThreadReceiver> mMainThread;
    mutable std::mutex mLock;
    std::set<QString> mPlaying;
};

// Records what it was asked to play, for tests.
class FakeSoundPlayer : public SoundPlayer {
public:
    void play(const QString& name) override;
    bool isPlaying(const QString& name) const override;

    QStringList played() const;
    void setPlaying(const QString& name, bool playing);
    void clear();

private:
    mutable std::mutex mLock;
    QStringList mPlayed;
    std::set<QString> mPlaying;
};

}  // namespace tarvelle
