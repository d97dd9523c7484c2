/*
 * A frameless tool window kept above others, with a translucent background, holding the view with
 * no margins at 200 by 100. Painting with Source composition replaces the backing's pixels with
 * black at alpha 77 rather than blending onto them.
 */
#include "rategraph/DataMonitorWindow.h"

#include <QPainter>
#include <QVBoxLayout>

namespace tarvelle::rategraph {

DataMonitorWindow::DataMonitorWindow(RategraphSettings settings, graph::SampleRing::Clock clock)
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::Tool | Qt::WindowStaysOnTopHint),
      mView(new DataMonitorView(this, settings, std::move(clock))) {
    setObjectName(QStringLiteral("mMonitorWin"));
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(mView);
    resize(kInitialWidth, kInitialHeight);
}

void DataMonitorWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(rect(), QColor(0, 0, 0, 77));  // black at 30 %
}

}  // namespace tarvelle::rategraph
