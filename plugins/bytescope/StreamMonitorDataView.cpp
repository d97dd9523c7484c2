/*
 * Draws one stream as a tall widget inside a scroll area, stacking one block per packet with a gap
 * between blocks. addPckt measures each block when it arrives, storing its top, height, starting
 * stream offset, direction, header text and a copy of the payload, and grows the widget to fit.
 * paintEvent finds the first exposed block by binary search over the tops, which rise in append
 * order, and formats only the exposed dump lines through dumpLine. clear drops the blocks but
 * keeps the running byte count, so later offsets continue.
 */
#include "StreamMonitorDataView.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>

#include "PacketDump.h"
#include "records/TarvellePckt.h"

namespace tarvelle::bytescope {

namespace {
// Matches the three lines dumpHeader produces.
constexpr int kHeaderLines = 3;
const QColor kInboundTint = QColor::fromRgbF(0.69f, 0.96f, 0.69f);
const QColor kOutboundTint = QColor::fromRgbF(0.96f, 0.69f, 0.69f);
}  // namespace

StreamMonitorDataView::StreamMonitorDataView(QWidget* parent) : QWidget(parent) {
    mFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mFont.setPixelSize(9);
    const QFontMetrics fm(mFont);
    // At least 1, since paintEvent divides by the line height.
    mLine = std::max(1, fm.lineSpacing());
    mAscent = fm.ascent();
    // A full hex line is 16 pairs, 15 single blanks and 2 more after the eighth.
    mHexWidth = std::max(250, fm.horizontalAdvance(QString(49, QLatin1Char('0'))) + 4);
    // The character column starts five pixels after the hex column; the view's width is fixed here
    // and only its height changes later.
    mAsciiX = mHexX + mHexWidth + 5;
    mAsciiWidth = std::max(100, fm.horizontalAdvance(QString(16, QLatin1Char('0'))) + 4);
    // paintEvent fills every exposed rectangle itself, so Qt need not erase it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    resize(mAsciiX + mAsciiWidth, 0);
}

void StreamMonitorDataView::setScrollView(QScrollArea* scrollView) { mScrollView = scrollView; }

int StreamMonitorDataView::blockHeight(std::size_t payloadLength) const {
    return (kHeaderLines + static_cast<int>(dumpLineCount(payloadLength))) * mLine;
}

QRect StreamMonitorDataView::hexArea(const Block& b) const {
    const int lines = static_cast<int>(dumpLineCount(b.payload.size()));
    return {mHexX, b.y + kHeaderLines * mLine, mHexWidth, lines * mLine};
}

void StreamMonitorDataView::clear() {
    mBlocks.clear();
    // Frees the blocks' memory, not just their count.
    mBlocks.shrink_to_fit();
    mBase = 0;
    mBuffered = 0;
    resize(width(), 0);
    update();
}

void StreamMonitorDataView::addPckt(const TarvellePckt& pckt) {
    const Data* data = pckt.data();
    if (!data || data->empty()) return;

    Block b;
    // The first block starts at the top; each later one starts kBlockGap below the previous
    // block's bottom, kept in mBase.
    b.y = mBlocks.empty() ? 0 : mBase + kBlockGap;
    b.height = blockHeight(data->size());
    // The block's first byte sits at the stream's running byte count; clear does not reset it, so
    // offsets carry on.
    b.offset = bcount;
    b.inbound = isInbound(pckt);
    b.head = dumpHeader(pckt);
    b.payload = *data;
    const int needed = b.y + b.height;

    // A reader at the bottom keeps following new blocks; one who scrolled up
    // keeps the same content in view.
    QScrollBar* bar = mScrollView && mScrollView->widget() == this ? mScrollView->verticalScrollBar() : nullptr;
    // Read before the resize below, which raises the maximum; only a view that is currently shown
    // has a bar to follow.
    const bool follow = bar && bar->value() >= bar->maximum();

    mBase = needed;
    mBuffered += data->size();
    // Cast to 32 bits, so the count and later offsets wrap with the stream count.
    bcount += static_cast<std::uint32_t>(data->size());
    mBlocks.push_back(std::move(b));
    // The view only grows here; only clear makes it shorter.
    if (needed > height()) resize(width(), needed);
    if (follow) bar->setValue(bar->maximum());
    // Only the new block's strip is repainted.
    update(0, mBlocks.back().y, width(), mBlocks.back().height);
}

void StreamMonitorDataView::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    const QRect area = event->rect();
    p.fillRect(area, Qt::white);
    p.setFont(mFont);
    p.setPen(Qt::black);

    // The first block whose bottom reaches the exposed area.
    auto it = std::lower_bound(mBlocks.begin(), mBlocks.end(), area.top(),
                               [](const Block& b, int top) { return b.y + b.height < top; });
    // Stops at the first block that starts below the exposed area.
    for (; it != mBlocks.end() && it->y <= area.bottom(); ++it) {
        const Block& b = *it;
        int line = 0;
        std::size_t start = 0;
        // Draws at most three header lines, split on newlines; text after a third newline is not
        // drawn.
        while (line < kHeaderLines && start <= b.head.size()) {
            const std::size_t nl = b.head.find('\n', start);
            const std::string text = b.head.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            p.drawText(mHexX, b.y + line * mLine + mAscent, QString::fromLatin1(text.data(), qsizetype(text.size())));
            ++line;
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
        const int dumpTop = b.y + kHeaderLines * mLine;
        const std::size_t lines = dumpLineCount(b.payload.size());
        p.fillRect(hexArea(b), b.inbound ? kInboundTint : kOutboundTint);
        // Only lines meeting the exposed rectangle are formatted; with line height 11, dump top
        // 100 and exposed top 130 the first line is 2. Rectangles above the dump give 0, and ones
        // ending above it make lastLine negative so nothing is drawn.
        const int firstLine = std::max(0, (area.top() - dumpTop) / mLine);
        const int lastLine = std::min(static_cast<int>(lines) - 1, (area.bottom() - dumpTop) / mLine);
        for (int k = firstLine; k <= lastLine; ++k) {
            const DumpLine l = dumpLine(b.payload.data(), b.payload.size(), static_cast<std::size_t>(k), b.offset);
            const int baseline = dumpTop + k * mLine + mAscent;
            p.drawText(0, baseline, QString::fromLatin1(l.offset.data(), qsizetype(l.offset.size())));
            p.drawText(mHexX, baseline, QString::fromLatin1(l.hex.data(), qsizetype(l.hex.size())));
            p.drawText(mAsciiX, baseline, QString::fromLatin1(l.ascii.data(), qsizetype(l.ascii.size())));
        }
    }
}

}  // namespace tarvelle::bytescope
