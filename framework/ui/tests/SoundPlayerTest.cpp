/*
 * Tests the sound players. Each named sound's resource must be a short 44100 Hz PCM WAV with a
 * consistent header. QtSoundPlayer must play without a sound device without blocking any thread,
 * ignore unknown names and finish loading its files. FakeSoundPlayer must record the names it was
 * asked to play and report whatever playing state it was given.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QtEndian>
#include <chrono>
#include <thread>
#include <future>

#include "ui/SoundPlayer.h"

using namespace std::chrono_literals;
using tarvelle::FakeSoundPlayer;
using tarvelle::QtSoundPlayer;

TEST(SoundPlayerTest, BothSoundsAreShortPcmFilesInTheResources) {
    for (const QString& name : QtSoundPlayer::names()) {
        QFile file(QtSoundPlayer::resource(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        const QByteArray wav = file.readAll();
        // A 44-byte header plus at least 1000 bytes of samples.
        ASSERT_GT(wav.size(), 44 + 1000) << name.toStdString();
        EXPECT_EQ(wav.left(4), "RIFF");
        EXPECT_EQ(wav.mid(8, 8), "WAVEfmt ");
        const auto* b = reinterpret_cast<const uchar*>(wav.constData());
        // Byte offsets in a 44-byte header: 20 holds the format tag, 24 the sample rate, and 40
        // the data size, which must equal the rest of the file.
        EXPECT_EQ(qFromLittleEndian<quint16>(b + 20), 1u);      // PCM
        EXPECT_EQ(qFromLittleEndian<quint32>(b + 24), 44100u);  // rate
        EXPECT_EQ(qFromLittleEndian<quint32>(b + 40), quint32(wav.size() - 44));
        // 16-bit mono at 44100 Hz is 88200 bytes per second, so a smaller file lasts under a
        // second.
        EXPECT_LT(wav.size(), 44100 * 2);  // under a second
    }
}

// CI has no sound device: playing must neither fail nor hold anyone.
TEST(SoundPlayerTest, PlayingWithoutASoundDeviceHoldsNobody) {
    QtSoundPlayer player;
    const auto before = std::chrono::steady_clock::now();
    player.play("Pop");
    // Playing from another thread must also return promptly, within the 5-second bound.
    auto worker = std::async(std::launch::async, [&] { player.play("Tink"); });
    ASSERT_EQ(worker.wait_for(5s), std::future_status::ready);
    player.play("NoSuchSound");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    // The files load (Qt's loader must not be cut off by the test's end).
    // processEvents returns at once when nothing is waiting: wait by the clock.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!player.isLoaded() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(player.isLoaded());
    // More rounds give any attempt to play the unknown name time to start before it is checked.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    EXPECT_FALSE(player.isPlaying("NoSuchSound"));
}

TEST(SoundPlayerTest, TheFakeRecordsWhatItWasAskedToPlay) {
    FakeSoundPlayer fake;
    fake.play("Pop");
    fake.play("Tink");
    EXPECT_EQ(fake.played(), QStringList({"Pop", "Tink"}));
    EXPECT_FALSE(fake.isPlaying("Tink"));
    // setPlaying sets the state that isPlaying then reports.
    fake.setPlaying("Tink", true);
    EXPECT_TRUE(fake.isPlaying("Tink"));
    fake.clear();
    EXPECT_TRUE(fake.played().isEmpty());
}
