#pragma once

#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QStringList>
#include <QStyledItemDelegate>

class QAbstractItemView;
#include <functional>
#include <mutex>

namespace tarvelle {

// The small font of the rule table's pop-up and application cells.
QFont ruleTableCellFont();

// A table whose rows the user reorders by dragging one between two others: the
// drop line shows between rows, never on one, and the model takes the drop as
// an insertion above the row it names.
void reorderRowsByDragging(QAbstractItemView* view);

// The Application column's cell: the executable's icon at 17 by 17 and its file
// name 20 points to the right. One cell draws every row, so it keeps the last
// path and loads an icon only when the path changes.
class RuleTableApplicationCell : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kIconSize = 17;
    static constexpr int kNameOffset = 20;
    using IconLoader = std::function<QIcon(const QString& path)>;

    explicit RuleTableApplicationCell(QObject* parent = nullptr, IconLoader loader = {});

    // setObjectValue: -- an executable path ("*" for a rule without one).
    void setObjectValue(const QString& path);
    QString getApplNameAsString() const;
    void setApplNameToString(const QString& name);
    QString fullName() const;
    QPixmap icon() const;
    // drawInteriorWithFrame:inView:
    void drawInteriorWithFrame(QPainter* painter, const QRect& frame, const QStyleOptionViewItem& option);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    mutable std::recursive_mutex mLock;
    IconLoader mLoader;
    QString mApplFullName;
    QString mApplName;
    QPixmap mApplIcon;
    QFont mFont;
};

// A borderless pop-up cell: shows the item title that the cell value indexes and
// edits it with a combo box of the items.
class RuleTablePopUpCell : public QStyledItemDelegate {
    Q_OBJECT
public:
    RuleTablePopUpCell(QStringList items, QObject* parent = nullptr);
    const QStringList& items() const { return mItems; }

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

private:
    QStringList mItems;
};

}  // namespace tarvelle
