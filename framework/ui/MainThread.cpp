#include "ui/MainThread.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <exception>

#include "base/Diagnostics.h"

namespace tarvelle {

namespace {

void guarded(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        diag("MainThread", "%s", e.what());
    } catch (...) {
        diag("MainThread", "unknown exception");
    }
}

}  // namespace

bool MainThread::isMainThread() {
    if (QCoreApplication* app = QCoreApplication::instance()) return QThread::currentThread() == app->thread();
    return gettid() == getpid();
}

void MainThread::post(std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        guarded(work);
        return;
    }
    QMetaObject::invokeMethod(app, [w = std::move(work)] { guarded(w); }, Qt::QueuedConnection);
}

void MainThread::runAndWait(std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || isMainThread()) {
        guarded(work);
        return;
    }
    QMetaObject::invokeMethod(app, [&work] { guarded(work); }, Qt::BlockingQueuedConnection);
}

}  // namespace tarvelle
