/*
 * Draws and edits the rule table's cells: a shared small font, a helper that sets a view up for
 * reordering rows by drag, a delegate that draws an executable's icon and file name, and a
 * delegate that edits an integer cell with a combo box. The application delegate caches the last
 * path, its short name and its icon under a recursive lock. paint passes each row's path in just
 * before drawing, so the icon loader runs only when the path differs from the one drawn before it.
 * The pop-up delegate maps between the model's integer value and the combo box's current index,
 * and it commits as soon as an item is activated.
 */
#include "RuleTableCells.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QPainter>

#include "ui/Icons.h"

namespace tarvelle {

QFont ruleTableCellFont() {
    QFont font(QStringLiteral("Lucida Grande"));
    font.setPointSize(9);
    return font;
}

void reorderRowsByDragging(QAbstractItemView* view) {
    view->setDragEnabled(true);
    view->setAcceptDrops(true);
    view->setDropIndicatorShown(true);
    // The models take no drag but their own, so the view need not ask where
    // a drag came from.
    view->setDragDropMode(QAbstractItemView::DragDrop);
    // Drops default to a move rather than a copy.
    view->setDefaultDropAction(Qt::MoveAction);
    // A table view drops onto cells unless told otherwise.
    view->setDragDropOverwriteMode(false);
}

// With no loader given, icons come from Icons::getApplicationIcon. The generic application icon
// shows until the first setObjectValue.
RuleTableApplicationCell::RuleTableApplicationCell(QObject* parent, IconLoader loader)
    : QStyledItemDelegate(parent),
      mLoader(loader ? std::move(loader) : IconLoader([](const QString& p) { return Icons::getApplicationIcon(p); })),
      mFont(ruleTableCellFont()) {
    mApplIcon = Icons::getGenericApplicationIcon().pixmap(kIconSize, kIconSize);
}

void RuleTableApplicationCell::setObjectValue(const QString& path) {
    std::lock_guard guard(mLock);
    // The null-name test makes the very first call load, even when the path equals the empty
    // starting full name.
    if (path == mApplFullName && !mApplName.isNull()) return;
    // "*" stays as it is; any other path shows only its last component, so /usr/bin/curl shows as
    // curl.
    setApplNameToString(path == QLatin1String("*") ? path : QFileInfo(path).fileName());
    mApplFullName = path;
    // The loader is also called for "*", so that value gets whatever icon the loader returns for
    // it.
    mApplIcon = mLoader(path).pixmap(kIconSize, kIconSize);
}

QString RuleTableApplicationCell::getApplNameAsString() const {
    std::lock_guard guard(mLock);
    return mApplName;
}

// The lock is recursive because setObjectValue calls this while it already holds the lock.
void RuleTableApplicationCell::setApplNameToString(const QString& name) {
    std::lock_guard guard(mLock);
    if (name != mApplName) mApplName = name;
}

QString RuleTableApplicationCell::fullName() const {
    std::lock_guard guard(mLock);
    return mApplFullName;
}

QPixmap RuleTableApplicationCell::icon() const {
    std::lock_guard guard(mLock);
    return mApplIcon;
}

void RuleTableApplicationCell::drawInteriorWithFrame(QPainter* painter, const QRect& frame,
                                                     const QStyleOptionViewItem& option) {
    std::lock_guard guard(mLock);
    // The icon is centred vertically: in a frame 21 high, it starts (21 - 17) / 2 = 2 below the
    // top.
    const QRect iconRect(frame.left(), frame.top() + (frame.height() - kIconSize) / 2, kIconSize, kIconSize);
    if (!mApplIcon.isNull()) painter->drawPixmap(iconRect, mApplIcon);
    // The name starts kNameOffset to the right of the frame's left edge, past the icon.
    const QRect nameRect = frame.translated(kNameOffset, 0);
    painter->save();
    painter->setFont(mFont);
    const bool selected = option.state & QStyle::State_Selected;
    painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      painter->fontMetrics().elidedText(mApplName, Qt::ElideMiddle, nameRect.width()));
    painter->restore();
}

void RuleTableApplicationCell::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) const {
    // Draws the style's background and selection with the text and icon removed, so that only the
    // custom interior appears over them.
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    opt.text.clear();
    opt.icon = QIcon();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
    // The table sets each row's value before the row is drawn.
    auto* self = const_cast<RuleTableApplicationCell*>(this);
    self->setObjectValue(index.data(Qt::EditRole).toString());
    self->drawInteriorWithFrame(painter, option.rect, option);
}

RuleTablePopUpCell::RuleTablePopUpCell(QStringList items, QObject* parent)
    : QStyledItemDelegate(parent), mItems(std::move(items)) {}

QWidget* RuleTablePopUpCell::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const {
    auto* box = new QComboBox(parent);  // the view owns its editors
    box->setFrame(false);
    box->setFont(ruleTableCellFont());
    box->addItems(mItems);
    // A choice is sent at once, as a pop-up cell does.
    connect(box, &QComboBox::activated, this, [this, box] {
        // The lambda captures a const this, and emitting the signals needs a non-const object.
        auto* self = const_cast<RuleTablePopUpCell*>(this);
        emit self->commitData(box);
        emit self->closeEditor(box);
    });
    return box;
}

void RuleTablePopUpCell::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* box = qobject_cast<QComboBox*>(editor);
    if (!box) return;
    const QVariant v = index.data(Qt::EditRole);
    // A value that is not an int leaves nothing selected; the model gives the column identifier
    // string when a title is not among the items.
    box->setCurrentIndex(v.typeId() == QMetaType::Int ? v.toInt() : -1);
}

void RuleTablePopUpCell::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
    auto* box = qobject_cast<QComboBox*>(editor);
    // Nothing is written when there is no selection or the index is unchanged, so reopening a cell
    // and keeping its value makes no model call.
    if (!box || box->currentIndex() < 0) return;
    if (box->currentIndex() == index.data(Qt::EditRole)) return;
    model->setData(index, box->currentIndex(), Qt::EditRole);
}

void RuleTablePopUpCell::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    // Pop-up cells use the same small font as the application cells.
    option->font = ruleTableCellFont();
}

}  // namespace tarvelle
