// Fakes and fixtures for the main application's tests.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QDir>
#include <QString>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NotificationBus.h"
#include "support/TestSupport.h"
#include "support/ChildProcesses.h"
#include "support/FakePrivileged.h"
#include "support/QtWaits.h"
#include "UpdateCheck.h"
#include "client/KernelLoader.h"
#include "client/Privileged.h"
#include "client/Utilities.h"

namespace tarvelle::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records posts; delivers what a test posts to the observers whose sender
// filter lets the named application through.
class FakeBus : public NotificationBus {
public:
    // One entry per observe call; an empty allowed list accepts any sender.
    struct Observer {
        QString name;
        QStringList allowed;
        std::function<void(const QString&)> slot;
    };
    // Only records; nothing reaches observers until a test calls deliver.
    void post(const QString& name, const QString& object) override { posts.emplace_back(name, object); }
    void observe(const QString& name, const QStringList& allowedSenders, QObject*,
                 std::function<void(const QString&)> slot) override {
        observers.push_back({name, allowedSenders, std::move(slot)});
    }
    // Runs every matching observer's slot, in registration order, with the object text; senderApp
    // is checked against each observer's filter.
    void deliver(const QString& name, const QString& object, const QString& senderApp) {
        for (const Observer& o : observers)
            if (o.name == name && (o.allowed.isEmpty() || o.allowed.contains(senderApp))) o.slot(object);
    }
    // An empty object counts every post of that name, whatever its object.
    int count(const QString& name, const QString& object = {}) const {
        int n = 0;
        for (const auto& [postName, postObject] : posts)
            if (postName == name && (object.isEmpty() || postObject == object)) ++n;
        return n;
    }
    std::vector<std::pair<QString, QString>> posts;
    std::vector<Observer> observers;
};

class FakeFetcher : public FeedFetcher {
public:
    // Answers synchronously with the preset feed; an empty feed takes the same path as a failed
    // fetch. urls records each requested address.
    void fetch(const QUrl& url, std::function<void(QByteArray)> done) override {
        urls.push_back(url);
        done(feed);
    }
    QByteArray feed;
    std::vector<QUrl> urls;
};

class FakePrompt : public UpdatePrompt {
public:
    // Answers at once with the preset answer, so the caller's callback runs before offer returns.
    void offer(const QString& version, std::function<void(UpdateAnswer)> answered) override {
        offered.push_back(version);
        answered(answer);
    }
    UpdateAnswer answer = UpdateAnswer::GoAway;
    std::vector<QString> offered;
};

class FakeLoader : public KernelLoader {
public:
    // Every load reports failure and every unload success; the counters are atomic so a test may
    // read them while another thread calls these.
    bool load() override {
        ++loads;
        return false;
    }
    bool unload() override {
        ++unloads;
        return true;
    }
    std::atomic<int> loads{0};
    std::atomic<int> unloads{0};
};

class RecordingAlerts : public Alerts {
public:
    void showError(const std::string& message, const std::string& informative) override {
        // One mutex guards both lists against calls from several threads.
        std::lock_guard g(lock);
        shown.emplace_back(message, informative);
    }
    void showErrorAndQuit(const std::string& message, const std::string& informative) override {
        std::lock_guard g(lock);
        fatal.emplace_back(message, informative);
    }
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> shown;
    std::vector<std::pair<std::string, std::string>> fatal;
};

// A bundle folder made in a test: its Info.plist from the given keys, and the
// shared object copied from a built bundle (so every bundle loads apart).
inline std::string makeBundle(const fs::path& folder, const std::string& name,
                              const std::map<std::string, std::string>& info, const std::string& fromBundle = {}) {
    const fs::path bundle = folder / (name + ".bundle");
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    // Keys and values go into the XML verbatim, each value as a string element.
    for (const auto& [key, value] : info) xml += "<key>" + key + "</key><string>" + value + "</string>\n";
    xml += "</dict>\n</plist>\n";
    test::writeFile(bundle / "Contents/Info.plist", xml);
    // Without fromBundle only the Info.plist is written, which gives bundles that lack a library.
    if (!fromBundle.empty()) {
        const QString exe = QStringLiteral("%1/Contents/Linux").arg(QString::fromStdString(fromBundle));
        const QStringList libs = QDir(exe).entryList({QStringLiteral("*.so")});
        fs::create_directories(bundle / "Contents/Linux");
        // The copy is named after CFBundleExecutable when given, else after the bundle name, plus
        // ".so"; only the first ".so" listed in the source bundle is copied.
        const std::string target = info.count("CFBundleExecutable") ? info.at("CFBundleExecutable") : name;
        fs::copy_file((exe + "/" + libs.value(0)).toStdString(), bundle / "Contents/Linux" / (target + ".so"));
    }
    return bundle.string();
}

// A bundle like the built good plug-in, under another name.
inline std::string goodBundle(const fs::path& folder, const std::string& name) {
    // The versions "2.1" and "21" show in the table as "2.1 (21)".
    return makeBundle(folder, name,
                      {{"CFBundleExecutable", name}, {"CFBundleName", name}, {"CFBundleShortVersionString", "2.1"},
                       {"CFBundleVersion", "21"}},
                      GOOD_PLUGIN_BUNDLE);
}

}  // namespace tarvelle::test
