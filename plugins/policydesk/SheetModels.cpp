/*
 * Backs two sheets of the rule editor with Qt models: a flat table of connection entries, and a
 * two-level outline of applications and the paths in each one's chain. The connection table stores
 * direction, protocol and endpoint as codes but edits them as pop-up indexes, translating both
 * ways through fixed item tables. Typed addresses and ports are parsed into new objects and only
 * replace the entry's value when parsing succeeds; otherwise entryRejected is emitted. The outline
 * encodes each index's owner in its internal id: 0 marks an application row, and n+1 marks a path
 * row under application row n.
 */
#include "SheetModels.h"

#include <QRegularExpression>
#include <span>

namespace tarvelle {

namespace {

// One pop-up entry: the title shown in the cell and the code stored in the connection.
struct PopupItem {
    const char* title;
    std::uint32_t code;
};
// The order is the pop-ups' item order; the indexes are what gets stored.
constexpr PopupItem kDirectionItems[] = {{"Incoming", ConnDirection::kIncoming},
                                         {"Outgoing", ConnDirection::kOutgoing},
                                         {"Listener", ConnDirection::kListener},
                                         {"Any", ConnDirection::kAny}};
constexpr PopupItem kProtocolItems[] = {
    {"TCP", ConnProtocol::kTcp}, {"UDP", ConnProtocol::kUdp}, {"Any", ConnProtocol::kAny}};
constexpr PopupItem kEndpointItems[] = {
    {"Local", ConnEndpoint::kLocal}, {"Remote", ConnEndpoint::kRemote}, {"Any", ConnEndpoint::kAny}};

// Columns without a pop-up get an empty span, so popupTitles returns no titles and popupIndex and
// popupCode return nothing for them.
std::span<const PopupItem> popupItems(int column) {
    switch (column) {
        case ConnTableDataSource::kDirection: return kDirectionItems;
        case ConnTableDataSource::kProtocol: return kProtocolItems;
        case ConnTableDataSource::kEndpoint: return kEndpointItems;
    }
    return {};
}

// Reads the connection's stored code for a pop-up column, or nothing for any other column.
std::optional<std::uint32_t> codeOf(const TarvelleConn& c, int column) {
    switch (column) {
        case ConnTableDataSource::kDirection: return c.direction();
        case ConnTableDataSource::kProtocol: return c.protocol();
        case ConnTableDataSource::kEndpoint: return c.endpoint();
    }
    return std::nullopt;
}

}  // namespace

ConnTableDataSource::ConnTableDataSource(QObject* parent)
    : EntryTable({QStringLiteral("OnOff"), QStringLiteral("Address"), QStringLiteral("Port"),
                  QStringLiteral("Direction"), QStringLiteral("Protocol"), QStringLiteral("Endpoint")},
                 QStringLiteral("TarvelleConn"), parent) {}

QStringList ConnTableDataSource::popupTitles(int column) {
    QStringList out;
    for (const PopupItem& i : popupItems(column)) out << QString::fromLatin1(i.title);
    return out;
}

// Finds the position of a code in the column's item table by linear search; for example, protocol
// kUdp gives 1.
std::optional<int> ConnTableDataSource::popupIndex(int column, std::uint32_t code) {
    const auto items = popupItems(column);
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].code == code) return static_cast<int>(i);
    return std::nullopt;
}

// Turns a pop-up index back into its code; an index outside the table, such as 3 for protocol,
// gives nothing.
std::optional<std::uint32_t> ConnTableDataSource::popupCode(int column, int index) {
    const auto items = popupItems(column);
    if (index < 0 || static_cast<std::size_t>(index) >= items.size()) return std::nullopt;
    return items[static_cast<std::size_t>(index)].code;
}

// Builds the entry for a new row: on, remote, outgoing TCP, a default address, and port 80 to 80.
std::shared_ptr<TarvelleConn> ConnTableDataSource::newConnection() {
    auto c = std::make_shared<TarvelleConn>();
    c->setEnabled(RuleFlag::kOn);
    c->setEndpoint(ConnEndpoint::kRemote);
    c->setDirection(ConnDirection::kOutgoing);
    c->setProtocol(ConnProtocol::kTcp);
    c->setAddr(std::make_shared<TarvelleAddr>());
    c->setPort(std::make_shared<TarvellePort>(80, 80));
    return c;
}

// The on/off column answers only the check-state role; every other column answers only the display
// and edit roles.
QVariant ConnTableDataSource::data(const QModelIndex& index, int role) const {
    auto c = at(index.row());
    if (!c || !index.isValid()) return {};
    const int col = index.column();
    if (col == kOnOff) {
        // Only an enabled value of 1 shows as checked; setData stores 1 when checked and 2 when
        // unchecked.
        if (role == Qt::CheckStateRole) return c->enabled() == 1u ? Qt::Checked : Qt::Unchecked;
        return {};
    }
    if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
    switch (col) {
        case kAddress: {
            auto a = c->addr();
            return QString::fromStdString(a ? a->stringValue() : std::string("*"));
        }
        case kPort: {
            auto p = c->port();
            // Numbers only, whatever the service-name setting.
            return QString::fromStdString(p ? p->stringValue(false) : std::string("*"));
        }
        case kDirection:
        case kProtocol:
        case kEndpoint: {
            const auto code = codeOf(*c, col);
            const auto i = code ? popupIndex(col, *code) : std::nullopt;
            // A code the pop-up lacks shows the column's name.
            if (!i) return columns()[col];
            // Edit role yields the item index so an editor can select it; display role yields that
            // item's title.
            if (role == Qt::EditRole) return *i;
            return popupTitles(col)[*i];
        }
    }
    return {};
}

// Rejects an invalid value or a role that does not fit the column, and leaves the connection
// unchanged whenever parsing fails.
bool ConnTableDataSource::setData(const QModelIndex& index, const QVariant& value, int role) {
    auto c = at(index.row());
    if (!c || !index.isValid() || !value.isValid()) return false;
    const int col = index.column();
    if (col == kOnOff) {
        if (role != Qt::CheckStateRole) return false;
        c->setEnabled(value.toInt() == Qt::Checked ? 1 : 2);
    } else if (role != Qt::EditRole) {
        return false;
    } else if (col == kAddress) {
        const QString text = value.toString().trimmed();
        auto a = std::make_shared<TarvelleAddr>();
        // Cleared means any address.
        if (!a->setStringValue(text.isEmpty() ? std::string("*") : text.toStdString())) {
            emit entryRejected(index.row(), col, QStringLiteral("\"%1\" is not an address or host name.").arg(text));
            return false;
        }
        c->setAddr(std::move(a));
    } else if (col == kPort) {
        const QString text = value.toString().trimmed();
        // Accepts empty text, "*", a single number, or two numbers joined by a dash with optional
        // spaces; for example, "8000 - 8080" passes.
        static const QRegularExpression form(QStringLiteral("^(\\*|\\d+(\\s*-\\s*\\d+)?)?$"));
        auto p = std::make_shared<TarvellePort>();
        // Empty text and "*" are both handed to the port parser as "0", while the regex still
        // checks the raw text.
        const std::string typed = text.isEmpty() || text == QLatin1String("*") ? std::string("0") : text.toStdString();
        if (!form.match(text).hasMatch() || !p->setStringValue(typed)) {
            emit entryRejected(index.row(), col, QStringLiteral("\"%1\" is not a port or port range.").arg(text));
            return false;
        }
        c->setPort(std::move(p));
    } else {
        bool ok = false;
        // A value that is not an integer, or an index with no code, returns false without emitting
        // dataChanged.
        const auto code = popupCode(col, value.toInt(&ok));
        if (!ok || !code) return false;
        if (col == kDirection) c->setDirection(*code);
        if (col == kProtocol) c->setProtocol(*code);
        if (col == kEndpoint) c->setEndpoint(*code);
    }
    emit dataChanged(index, index);
    return true;
}

Qt::ItemFlags ConnTableDataSource::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = EntryTable::flags(index);
    if (!index.isValid()) return f;
    // The on/off cell gets a check box, and every other valid cell becomes editable.
    return f | (index.column() == kOnOff ? Qt::ItemIsUserCheckable : Qt::ItemIsEditable);
}

// ---- Application outline ------------------------------------------------------

namespace {

const List* chainOf(const TarvelleAppl& a) { return a.appls(); }

// An application with no chain list counts as having zero path rows.
int chainSize(const TarvelleAppl& a) {
    const List* l = chainOf(a);
    return l ? static_cast<int>(l->size()) : 0;
}

// Returns an empty string when the index is out of range or when that chain element does not hold
// a string.
QString pathAt(const TarvelleAppl& a, int i) {
    const List* l = chainOf(a);
    if (!l || i < 0 || i >= static_cast<int>(l->size())) return {};
    const auto* s = std::get_if<std::string>(&(*l)[static_cast<std::size_t>(i)]);
    return s ? QString::fromStdString(*s) : QString();
}

}  // namespace

// A null application is returned unchanged and adds no row.
std::shared_ptr<TarvelleAppl> ApplOutlineDataSource::addAppl(std::shared_ptr<TarvelleAppl> a) {
    if (!a) return a;
    beginInsertRows({}, count(), count());
    mAppls.push_back(a);
    endInsertRows();
    return a;
}

void ApplOutlineDataSource::delAll() {
    beginResetModel();
    mAppls.clear();
    endResetModel();
}

// For a top-level index, only the application is selected; for a path row, the selection is the
// owning application (internal id minus 1) plus the path row.
std::optional<ApplSelection> ApplOutlineDataSource::selectionOf(const QModelIndex& index) {
    if (!index.isValid()) return std::nullopt;
    if (index.internalId() == 0) return ApplSelection{static_cast<std::size_t>(index.row()), std::nullopt};
    return ApplSelection{static_cast<std::size_t>(index.internalId() - 1), static_cast<std::size_t>(index.row())};
}

// Resets the whole model, because the saver may insert the path anywhere under the selection.
void ApplOutlineDataSource::addApplication(const QModelIndex& selected, const std::string& path) {
    beginResetModel();
    RuleSheetSaver::addApplication(mAppls, selectionOf(selected), path);
    endResetModel();
}

void ApplOutlineDataSource::deleteApplication(const QModelIndex& selected) {
    const auto s = selectionOf(selected);
    if (!s) return;
    beginResetModel();
    RuleSheetSaver::deleteApplication(mAppls, s);
    endResetModel();
}

// Joins the last component of each chain path, so "/usr/bin/ssh" then "/bin/zsh" gives "ssh <-
// zsh". Paths with no slash or a trailing slash are left out.
QString ApplOutlineDataSource::chainLabel(const TarvelleAppl& a) {
    QStringList names;
    for (int i = 0; i < chainSize(a); ++i) {
        const QString p = pathAt(a, i);
        const auto slash = p.lastIndexOf(QLatin1Char('/'));
        if (slash < 0 || slash == p.size() - 1) continue;
        names << p.mid(slash + 1);
    }
    return names.join(QStringLiteral(" <- "));
}

// Path rows exist only under column 0 of a valid application row. Each one carries its parent row
// plus 1, so a child of row 3 has internal id 4.
QModelIndex ApplOutlineDataSource::index(int row, int column, const QModelIndex& parent) const {
    if (row < 0 || column < 0 || column >= 2) return {};
    if (!parent.isValid()) return row < count() ? createIndex(row, column, quintptr(0)) : QModelIndex();
    if (parent.internalId() != 0 || parent.column() != 0 || parent.row() >= count()) return {};
    if (row >= chainSize(*mAppls[static_cast<std::size_t>(parent.row())])) return {};
    return createIndex(row, column, quintptr(parent.row() + 1));
}

// Decodes the internal id: id 4 gives parent row 3, in column 0, as a top-level index.
QModelIndex ApplOutlineDataSource::parent(const QModelIndex& child) const {
    if (!child.isValid() || child.internalId() == 0) return {};
    return createIndex(static_cast<int>(child.internalId() - 1), 0, quintptr(0));
}

// Only column 0 of an application row has children. Path rows and other columns report 0 children,
// which keeps the tree two levels deep.
int ApplOutlineDataSource::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) return count();
    if (parent.internalId() != 0 || parent.column() != 0 || parent.row() >= count()) return 0;
    return chainSize(*mAppls[static_cast<std::size_t>(parent.row())]);
}

QVariant ApplOutlineDataSource::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    if (index.internalId() == 0) {
        if (index.row() >= count()) return {};
        const TarvelleAppl& a = *mAppls[static_cast<std::size_t>(index.row())];
        // The check box lives only in column 0 of an application row. A missing enabled value
        // counts as off.
        if (index.column() == 0 && role == Qt::CheckStateRole)
            return a.enabled().value_or(0) != 0 ? Qt::Checked : Qt::Unchecked;
        if (index.column() == 1 && role == Qt::DisplayRole) return chainLabel(a);
        return {};
    }
    // Checks the owner against the list size, so a stale path index returns nothing after the list
    // shrinks.
    const auto owner = static_cast<std::size_t>(index.internalId() - 1);
    if (owner >= mAppls.size()) return {};
    // Path rows show no check box.
    if (index.column() == 1 && role == Qt::DisplayRole) return pathAt(*mAppls[owner], index.row());
    return {};
}

// Only the check box of an application row can be set. Any non-zero value enables it, and zero
// disables it.
bool ApplOutlineDataSource::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || index.internalId() != 0 || index.column() != 0 || index.row() >= count()) return false;
    if (role != Qt::CheckStateRole && role != Qt::EditRole) return false;
    TarvelleAppl& a = *mAppls[static_cast<std::size_t>(index.row())];
    if (!value.isValid())
        a.setEnabled(a.enabled().value_or(0) != 0 ? 0 : 1);  // no value toggles
    else
        a.setEnabled(value.toInt() != 0 ? 1 : 0);
    emit dataChanged(index, index);
    return true;
}

Qt::ItemFlags ApplOutlineDataSource::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = QAbstractItemModel::flags(index);
    if (index.isValid() && index.internalId() == 0 && index.column() == 0) f |= Qt::ItemIsUserCheckable;
    return f;
}

// Only the two horizontal headers have titles; other requests fall back to the base class.
QVariant ApplOutlineDataSource::headerData(int section, Qt::Orientation o, int role) const {
    if (o == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < 2)
        return section == 0 ? QStringLiteral("Enabled") : QStringLiteral("Application");
    return QAbstractItemModel::headerData(section, o, role);
}

}  // namespace tarvelle
