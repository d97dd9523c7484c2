// The dump of one stream (one remote endpoint of one rule): one block per
// captured packet, stacked from the top down. Blocks keep the payload and
// their header text; the hex and character lines are drawn only where they
// are visible, so a stream of many megabytes stays cheap to hold and scroll.
// Main thread only.
#pragma once

#include <QFont>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

#include "records/TarvelleObject.h"

#include <QScrollArea>

namespace tarvelle {

class TarvellePckt;

namespace bytescope {

class StreamMonitorDataView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kBlockGap = 5;

    struct Block {
        int y = 0;       // distance of its top from the view's top
        int height = 0;  // header lines plus dump lines
        std::uint32_t offset = 0;
        bool inbound = false;
        std::string head;
        Data payload;
    };

    explicit StreamMonitorDataView(QWidget* parent = nullptr);

    void setScrollView(QScrollArea* scrollView);
    QScrollArea* scrollView() const { return mScrollView; }
    void setName(const QString& name) { mName = name; }
    const QString& name() const { return mName; }
    // Payload bytes of the stream so far; also the offset of the next byte.
    std::uint32_t xfer() const { return bcount; }
    // Payload bytes held in the blocks now (dropped again by clear).
    std::uint64_t buffered() const { return mBuffered; }

    // Removes every block; the byte total and later offsets carry on.
    void clear();
    // Appends a block; a packet without payload changes nothing.
    void addPckt(const TarvellePckt& pckt);

    const std::vector<Block>& blocks() const { return mBlocks; }
    // Where a block's hex column is drawn, tinted by its direction.
    QRect hexArea(const Block& b) const;
    int base() const { return mBase; }
    int lineHeight() const { return mLine; }
    // Scroll position kept while another stream is shown.
    int savedScroll() const { return mSavedScroll; }
    void setSavedScroll(int value) { mSavedScroll = value; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int blockHeight(std::size_t payloadLength) const;

    std::vector<Block> mBlocks;
    QPointer<QScrollArea> mScrollView;
    QString mName;
    QFont mFont;
    int mBase = 0;
    std::uint32_t bcount = 0;
    std::uint64_t mBuffered = 0;
    int mLine = 0;
    int mAscent = 0;
    int mHexX = 45;
    int mHexWidth = 250;
    int mAsciiX = 300;
    int mAsciiWidth = 100;
    int mSavedScroll = 0;
};

}  // namespace bytescope
}  // namespace tarvelle
