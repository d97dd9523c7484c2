/*
 * Drives one graph window: the constructor builds the window, points its view at the stat id,
 * starts a repeating timer at settings.monitorLoop and shows the window. Each timeout redraws the
 * view until stop; samples and rates go straight to the view.
 */
#include "rategraph/DataMonitorController.h"

namespace tarvelle::rategraph {

DataMonitorController::DataMonitorController(std::uint32_t statId, RategraphSettings settings,
                                             graph::SampleRing::Clock clock)
    : mMonitorWin(std::make_unique<DataMonitorWindow>(settings, std::move(clock))),
      mMonitorView(mMonitorWin->view()),
      mStatId(statId) {
    mMonitorView->setStatId(statId);
    mLoop.setInterval(settings.monitorLoop);
    connect(&mLoop, &QTimer::timeout, this, &DataMonitorController::updateMonitorsLoop);
    mLoop.start();
    mMonitorWin->show();
}

DataMonitorController::~DataMonitorController() { stop(); }

void DataMonitorController::stop() {
    // mHault makes stop run only once, so the destructor after an explicit stop closes nothing
    // twice.
    if (mHault) return;
    mHault = true;
    mLoop.stop();
    mMonitorView->stop();
    mMonitorWin->close();
}

void DataMonitorController::addSample(const TarvelleStat& stat) { mMonitorView->addSample(stat); }

void DataMonitorController::updateMonitorsLoop() {
    if (!mHault) mMonitorView->update();
}

}  // namespace tarvelle::rategraph
