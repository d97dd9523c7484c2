/*
 * QtSoundPlayer keeps one QSoundEffect per known name in mEffects. effect() makes them lazily, and
 * the constructor preloads them. play() runs directly on the main thread or is posted there
 * through mMainThread. Each effect's playingChanged handler updates mPlaying under mLock, so
 * isPlaying can answer from any thread. FakeSoundPlayer only records names and flags under its own
 * lock.
 */
#include "ui/SoundPlayer.h"

#include <QSoundEffect>
#include <QUrl>

#include "ui/MainThread.h"

namespace tarvelle {

QStringList QtSoundPlayer::names() { return {QStringLiteral("Pop"), QStringLiteral("Tink")}; }

QString QtSoundPlayer::resource(const QString& name) { return QStringLiteral(":/tarvelle/sounds/") + name + QStringLiteral(".wav"); }

QtSoundPlayer::QtSoundPlayer(QObject* parent) : QObject(parent), mMainThread(MainThreadReceiver::make()) {
    // Loaded once, at once, so the first request does not wait for the file.
    for (const QString& name : names()) effect(name);
}

QtSoundPlayer::~QtSoundPlayer() { mMainThread->close(); }

void QtSoundPlayer::play(const QString& name) {
    // The name is checked before effect() is reached, so an unknown name never adds an entry to
    // mEffects.
    if (!names().contains(name)) return;
    if (MainThread::isMainThread()) return playOnMain(name);
    // The player may be gone by the time the main thread runs the work.
    mMainThread->post([this, name] { playOnMain(name); });
}

QSoundEffect* QtSoundPlayer::effect(const QString& name) {
    // operator[] inserts a null pointer for a name not yet seen, and the branch below fills that
    // slot in place through the reference.
    QSoundEffect*& e = mEffects[name];
    if (!e) {
        e = new QSoundEffect(this);
        e->setSource(QUrl(QStringLiteral("qrc") + resource(name)));
        connect(e, &QSoundEffect::playingChanged, this, [this, name, effect = e] {
            std::lock_guard guard(mLock);
            if (effect->isPlaying())
                mPlaying.insert(name);
            else
                mPlaying.erase(name);
        });
    }
    return e;
}

void QtSoundPlayer::playOnMain(const QString& name) {
    // Without a sound device the effect reports an error and stays silent.
    effect(name)->play();
}

bool QtSoundPlayer::isLoaded() const {
    // An empty mEffects would read as loaded; the constructor has already made one effect per
    // name.
    for (const QSoundEffect* e : mEffects)
        if (e->status() == QSoundEffect::Loading || e->status() == QSoundEffect::Null) return false;
    return true;
}

bool QtSoundPlayer::isPlaying(const QString& name) const {
    std::lock_guard guard(mLock);
    return mPlaying.count(name) > 0;
}

void FakeSoundPlayer::play(const QString& name) {
    std::lock_guard guard(mLock);
    mPlayed << name;
}

bool FakeSoundPlayer::isPlaying(const QString& name) const {
    std::lock_guard guard(mLock);
    return mPlaying.count(name) > 0;
}

QStringList FakeSoundPlayer::played() const {
    std::lock_guard guard(mLock);
    return mPlayed;
}

void FakeSoundPlayer::setPlaying(const QString& name, bool playing) {
    std::lock_guard guard(mLock);
    if (playing)
        mPlaying.insert(name);
    else
        mPlaying.erase(name);
}

void FakeSoundPlayer::clear() {
    std::lock_guard guard(mLock);
    mPlayed.clear();
    mPlaying.clear();
}

}  // namespace tarvelle
