/*
 * Presents the data source's rows to a Qt list view and paints each one. reloadData copies the row
 * pointers from the source inside a model reset, so rowCount and data read only that snapshot
 * until the next reload, while each row's count can still change in between. data serves the name,
 * a tooltip, the connection text under StatusRole and a pixmap. Pixmaps are built on first use
 * from each row's image and cached by row address, and every reload prunes the cache to the rows
 * still present. AM_ApplCell lets the style draw the background and selection, then draws the icon
 * and two text lines from the model's roles in a fixed-height row.
 */
#include "ApplTableModel.h"

#include <QApplication>
#include <QPainter>

#include "ui/Icons.h"

namespace tarvelle::socketlist {

ApplTableModel::ApplTableModel(AM_ApplTableDataSource& source, QObject* parent)
    : QAbstractListModel(parent), mSource(source) {}

void ApplTableModel::reloadData() {
    // The reset brackets the swap of mRows, so views drop every index into the old snapshot before
    // its rows can be released.
    beginResetModel();
    mRows = mSource.getArray();
    // Pixmaps of rows that went away go with them.
    QHash<const AM_ApplObject*, QPixmap> kept;
    // Only pixmaps of rows still in the new snapshot survive: cached A and B with a new snapshot
    // of B and C keeps B, and C's pixmap is built when first painted. The old snapshot keeps every
    // cached row alive until this point, so an address found here still names the same row.
    for (const ApplRef& row : mRows)
        if (auto it = mPixmaps.constFind(row.get()); it != mPixmaps.cend()) kept.insert(row.get(), *it);
    mPixmaps.swap(kept);
    endResetModel();
}

// A flat list: only the invisible root has children.
int ApplTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(mRows.size());
}

// Const because data() is const; the cache is mutable for this. A row without an image gets the
// generic application icon; otherwise the image is scaled to fit IconSide by IconSide keeping its
// shape, so 48x32 becomes 30x20.
QPixmap ApplTableModel::iconFor(const AM_ApplObject& row) const {
    if (auto it = mPixmaps.constFind(&row); it != mPixmaps.cend()) return *it;
    QPixmap pixmap = row.icon().isNull()
                         ? Icons::getGenericApplicationIcon().pixmap(IconSide, IconSide)
                         : QPixmap::fromImage(row.icon().scaled(IconSide, IconSide, Qt::KeepAspectRatio,
                                                                Qt::SmoothTransformation));
    mPixmaps.insert(&row, pixmap);
    return pixmap;
}

QVariant ApplTableModel::data(const QModelIndex& index, int role) const {
    // Rejects invalid indexes, child indexes and rows past the current snapshot.
    if (!index.isValid() || index.parent().isValid() || index.row() >= rowCount()) return {};
    const AM_ApplObject& row = *mRows[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
            return row.name();
        case Qt::ToolTipRole:
            // Rows without an original name, such as the "Unknown" row, show their name instead.
            return row.origName().isEmpty() ? row.name() : row.origName();
        case StatusRole:
            // The count is read live from the row, so this text can change without a reload while
            // the row count cannot.
            return connectionCountText(row.count());
        case Qt::DecorationRole:
            return iconFor(row);
        default:
            return {};
    }
}

QVariant ApplTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Only the first horizontal section has a title.
    if (section == 0 && orientation == Qt::Horizontal && role == Qt::DisplayRole) return QStringLiteral("Main");
    return {};
}

Qt::ItemFlags ApplTableModel::flags(const QModelIndex& index) const {
    // Selectable, never editable.
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

// ---- Cell ---------------------------------------------------------------------

namespace {
constexpr int kRowHeight = 36;
}

void AM_ApplCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    // The background and selection as the style draws them, without text or icon.
    opt.text.clear();
    opt.icon = QIcon();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    // Text and icon were cleared above, so the style paints just the background and selection and
    // nothing is drawn twice.
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

    const QRect frame = option.rect;
    painter->save();
    const QPixmap icon = index.data(Qt::DecorationRole).value<QPixmap>();
    // The icon sits 4 px from the left and is centred vertically: in a 36 px row, (36 - 30) / 2
    // puts it at y + 3.
    painter->drawPixmap(QRect(frame.x() + 4, frame.y() + (frame.height() - ApplTableModel::IconSide) / 2,
                              ApplTableModel::IconSide, ApplTableModel::IconSide),
                        icon);
    const bool selected = option.state & QStyle::State_Selected;
    painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    QFont nameFont = option.font;
    nameFont.setPointSize(10);
    painter->setFont(nameFont);
    // Text starts at x + 40 and keeps 4 px on the right; narrow cells clamp the width to 0 instead
    // of going negative.
    const int textWidth = std::max(0, frame.width() - 44);
    // Plain text only: a path is never markup.
    painter->drawText(QRect(frame.x() + 40, frame.y() + 3, textWidth, 16), Qt::AlignLeft | Qt::AlignVCenter,
                      painter->fontMetrics().elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideMiddle,
                                                        textWidth));
    QFont statFont = option.font;
    statFont.setPointSize(9);
    painter->setFont(statFont);
    // The count line sits under the name, from y + 19 to y + 33.
    painter->drawText(QRect(frame.x() + 40, frame.y() + 19, textWidth, 14), Qt::AlignLeft | Qt::AlignVCenter,
                      index.data(ApplTableModel::StatusRole).toString());
    // Restores the pen and font so the next painter user sees them unchanged.
    painter->restore();
}

QSize AM_ApplCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // Width comes from the base delegate; the height is fixed so the icon and both lines always
    // fit.
    return QSize(QStyledItemDelegate::sizeHint(option, index).width(), kRowHeight);
}

}  // namespace tarvelle::socketlist
