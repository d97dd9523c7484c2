/*
 * Draws one rule's throughput as columns. addSample stores counters in a SampleRing, a redraw
 * timer at the ring's rate calls update, and paintEvent snapshots the ring, carries the scale
 * toward its peak and fills GraphLayout's bars. Entering and leaving drive a fade timer whose
 * mFadeAlpha gates the overlay and grip. Drags resize from the grip or else move the whole window.
 * After stop sets mHault, nothing paints or fades.
 */
#include "rategraph/DataMonitorView.h"

#include <QEnterEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <algorithm>

#include "base/Diagnostics.h"
#include "graph/DragGeometry.h"
#include "records/TarvelleStat.h"

namespace tarvelle::rategraph {

using graph::GraphLayout;

namespace {

// QTimer intervals are int milliseconds, so this is the longest interval a timer can take.
constexpr int kTimerMaxMs = 2'147'483'647;

// Truncates to milliseconds and keeps the result between 1 and kTimerMaxMs: 100 µs gives 0, which
// is raised to 1, and 5'000'000 µs gives 5000.
int timerMs(std::int64_t micros) {
    return static_cast<int>(std::clamp<std::int64_t>(micros / 1000, 1, kTimerMaxMs));
}

// The clamp keeps overshooting fade values valid, since fadeStep can leave mFadeAlpha at 0.51 or
// just below zero.
QColor withAlpha(int r, int g, int b, float alpha) {
    QColor c(r, g, b);
    c.setAlphaF(std::clamp(alpha, 0.0f, 1.0f));
    return c;
}

QRectF yDown(const graph::Box& b, double height) {
    const graph::Box d = graph::toYDown(b, height);
    return QRectF(d.x, d.y, d.width, d.height);
}

QFont smallFont(int pixels) {
    QFont f = QGuiApplication::font();
    f.setPixelSize(pixels);
    return f;
}

}  // namespace

// Only the redraw timer starts here; the fade timer waits for enter or leave. With mouse tracking
// off, move events arrive only while a button is held.
DataMonitorView::DataMonitorView(QWidget* parent, RategraphSettings settings, graph::SampleRing::Clock clock)
    : QWidget(parent), mSettings(settings), mRing(std::move(clock)) {
    setObjectName(QStringLiteral("mMonitorView"));
    setMouseTracking(false);
    mFadeTimer.setInterval(mSettings.fadeStep);
    connect(&mFadeTimer, &QTimer::timeout, this, &DataMonitorView::fadeStep);
    mRedrawTimer.setInterval(timerMs(mRing.rate()));
    connect(&mRedrawTimer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    mRedrawTimer.start();
}

// Counters the record lacks are stored as 0.
void DataMonitorView::addSample(const TarvelleStat& stat) {
    mRing.add({stat.bytesSend().value_or(0), stat.pcktsSend().value_or(0), stat.bytesRecv().value_or(0),
               stat.pcktsRecv().value_or(0)});
}

void DataMonitorView::setStatId(std::uint32_t id) { mStatId = id; }

// The timer follows mRing.rate() rather than micros. Once the view is stopped, the interval is
// left as it was.
void DataMonitorView::setRate(std::int64_t micros) {
    mRing.setRate(micros);
    if (!mHault) mRedrawTimer.setInterval(timerMs(mRing.rate()));
}

void DataMonitorView::stop() {
    mHault = true;
    mRedrawTimer.stop();
    mFadeTimer.stop();
}

void DataMonitorView::paintEvent(QPaintEvent*) {
    if (mHault) return;
    QPainter p(this);
    // If the painter could not begin on this device, nothing is drawn.
    if (!p.isActive()) return;
    const double W = width();
    const double H = height();
    // While the grip is dragged, only the size is shown, roughly centred, such as "220 x 110".
    if (mLiveResize) {
        p.setPen(QColor(255, 255, 255));
        p.setFont(smallFont(10));
        p.drawText(QPointF(W * 0.5 - 20, graph::toYDown(H * 0.5 - 8, H)),
                   QStringLiteral("%1 x %2").arg(static_cast<int>(W)).arg(static_cast<int>(H)));
        return;
    }
    const graph::SampleRing::Snapshot s = mRing.snapshot();
    // mScale carries over between paints, so each repaint moves it further toward the snapshot's
    // peak. In the view test, a 1000-byte rise leaves it at 1200.
    mScale = GraphLayout::nextScale(mScale, GraphLayout::peak(s));
    for (const GraphLayout::Bar& bar : GraphLayout::bars(s, W, H, mScale)) {
        QColor c;
        switch (bar.kind) {
            case GraphLayout::Kind::Sent: c = withAlpha(255, 0, 0, 0.5f); break;
            case GraphLayout::Kind::Received: c = withAlpha(0, 255, 0, 0.5f); break;
            case GraphLayout::Kind::Baseline: c = withAlpha(0, 0, 255, 0.5f); break;
        }
        p.fillRect(yDown(bar.box, H), c);
    }

    // Overlay: the id and the newest totals, shown while the pointer is over the graph.
    if (mFadeAlpha <= 0) return;
    const graph::Counters& newest = s.samples[static_cast<std::size_t>(s.offset)];
    p.setFont(smallFont(9));
    const auto text = [&](double x, double y, const QColor& c, const QString& t) {
        p.setPen(c);
        p.drawText(QPointF(x, graph::toYDown(y, H)), t);
    };
    const auto str = [](const std::string& t) { return QString::fromStdString(t); };
    const QColor white = withAlpha(255, 255, 255, mFadeAlpha);
    const QColor green = withAlpha(0, 255, 0, mFadeAlpha);
    const QColor red = withAlpha(255, 0, 0, mFadeAlpha);
    // The id is shown as eight hex digits, so 0x50 appears as 0x00000050.
    text(5, H - 15, white, QString::fromStdString(formatText("0x%08lx", static_cast<unsigned long>(statId()))));
    // Each label sits 12 pixels left of its values.
    text(W - 77, H - 15, green, QStringLiteral("rx "));
    text(W - 65, H - 15, green, str(GraphLayout::hrByteCount(newest.bytesRecv)));
    text(W - 65, H - 30, green, str(GraphLayout::hrPcktCount(newest.pcktsRecv)));
    text(W - 77, H - 60, red, QStringLiteral("tx "));
    text(W - 65, H - 60, red, str(GraphLayout::hrByteCount(newest.bytesSend)));
    text(W - 65, H - 75, red, str(GraphLayout::hrPcktCount(newest.pcktsSend)));

    // Resize grip.
    p.setOpacity(mFadeAlpha);
    p.setPen(QPen(withAlpha(217, 217, 217, mFadeAlpha), 1));
    // Draws three diagonal strokes for d of 3, 7 and 11, each running from d pixels left of the
    // corner to d pixels up from it.
    for (double d : {3.0, 7.0, 11.0})
        p.drawLine(QPointF(W - d, graph::toYDown(1, H)), QPointF(W - 1, graph::toYDown(d, H)));
}

void DataMonitorView::enterEvent(QEnterEvent*) { startFade(true); }

void DataMonitorView::leaveEvent(QEvent*) { startFade(false); }

// Reversing mid-fade flips mFadingIn and continues from the current alpha.
void DataMonitorView::startFade(bool in) {
    if (mHault) return;
    mFadingIn = in;
    mFadeTimer.start();
}

// The limit is tested before stepping, so a fade overshoots. From 0 it takes 17 steps of 0.03 and
// stops at 0.51, as the view test expects; fading out ends at or just below 0.
void DataMonitorView::fadeStep() {
    if (mFadingIn ? mFadeAlpha >= 0.5f : mFadeAlpha <= 0.0f) {
        mFadeTimer.stop();
        return;
    }
    mFadeAlpha += mFadingIn ? 0.03f : -0.03f;
    update();
}

// mLastDrag is taken on every press, so the first move measures from here. Only a left press
// inside the grip starts a resize.
void DataMonitorView::mousePressEvent(QMouseEvent* event) {
    const QPointF at = event->position();
    mLastDrag = event->globalPosition().toPoint();
    if (event->button() == Qt::LeftButton && graph::DragGeometry::inGrip(at.x(), at.y(), width(), height()))
        mLiveResize = true;
}

void DataMonitorView::mouseReleaseEvent(QMouseEvent*) {
    mLiveResize = false;
    update();
}

// Travel is measured in global coordinates because the view moves with its window, so its local
// positions stay the same. A move is bounded by the window's screen, else the primary screen, else
// the window's own rectangle.
void DataMonitorView::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return;
    QWidget* win = window();
    const QPoint global = event->globalPosition().toPoint();
    const int dx = global.x() - mLastDrag.x();
    const int dy = global.y() - mLastDrag.y();
    mLastDrag = global;
    const QRect g = win->geometry();
    const graph::Frame f{g.x(), g.y(), g.width(), g.height()};
    graph::Frame to;
    if (mLiveResize) {
        to = graph::DragGeometry::resized(f, dx, dy);
    } else {
        const QScreen* screen = win->screen() ? win->screen() : QGuiApplication::primaryScreen();
        const QRect a = screen ? screen->availableGeometry() : QRect(g);
        to = graph::DragGeometry::moved(f, dx, dy, {a.x(), a.y(), a.width(), a.height()});
    }
    win->setGeometry(to.x, to.y, to.width, to.height);
    update();
}

}  // namespace tarvelle::rategraph
