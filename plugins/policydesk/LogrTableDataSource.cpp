/*
 * A Qt table model over log lines held in a mutex-guarded list. addLogr splits a record's text
 * into CRLF-separated lines and each line into TAB fields, appending rows that have at least four
 * fields. reloadData then resets the model and fixes the row count the view sees in mShown. Cells
 * are looked up by column identifier through objectValue; rows that vanished from the list since
 * the last reload read kMissingRow.
 */
#include "LogrTableDataSource.h"

#include <string_view>

#include "records/TarvelleLogr.h"

namespace tarvelle {

namespace {

// Lines with fewer fields than this are dropped.
constexpr int kLeastFields = 4;

}  // namespace

// The order here is the field order: objectValue maps an identifier to the field with the same
// index.
const QStringList LogrTableDataSource::kColumns{QStringLiteral("DateTime"), QStringLiteral("Remote"),
                                                QStringLiteral("Local"), QStringLiteral("Action"),
                                                QStringLiteral("Application")};

LogrTableDataSource::LogrTableDataSource(QObject* parent) : QAbstractTableModel(parent) {
    mLogrs.reserve(100);
}

std::shared_ptr<TarvelleLogr> LogrTableDataSource::addLogr(std::shared_ptr<TarvelleLogr> logr) {
    if (!logr) return logr;
    // A record with no data gives empty text and so no rows.
    const std::string text = logr->data().value_or(std::string());
    std::vector<Logr> rows;
    std::string_view rest(text);
    while (!rest.empty()) {
        const std::size_t end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        // The last line counts even without a trailing CRLF. A final CRLF leaves the rest empty
        // and ends the loop.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        // Record strings are ASCII: one character per byte, whatever arrives.
        Logr fields = QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size())).split(QLatin1Char('\t'));
        if (fields.size() >= kLeastFields) rows.push_back(std::move(fields));
    }
    // Lines are parsed without the lock, which is held only to append, so a record's rows land
    // together.
    std::lock_guard guard(mLock);
    for (Logr& r : rows) mLogrs.push_back(std::move(r));
    return logr;
}

void LogrTableDataSource::delAll() {
    std::lock_guard guard(mLock);
    mLogrs.clear();
}

void LogrTableDataSource::delLogrAtIndex(int i) {
    std::lock_guard guard(mLock);
    if (i < 0 || i >= static_cast<int>(mLogrs.size())) return;
    mLogrs.erase(mLogrs.begin() + i);
}

int LogrTableDataSource::count() const {
    std::lock_guard guard(mLock);
    return static_cast<int>(mLogrs.size());
}

LogrTableDataSource::Logr LogrTableDataSource::logrAtIndex(int i) const {
    std::lock_guard guard(mLock);
    return i >= 0 && i < static_cast<int>(mLogrs.size()) ? mLogrs[static_cast<std::size_t>(i)] : Logr();
}

std::vector<LogrTableDataSource::Logr> LogrTableDataSource::getArray() const {
    std::lock_guard guard(mLock);
    return mLogrs;
}

QString LogrTableDataSource::objectValue(const QString& column, int row) const {
    std::lock_guard guard(mLock);
    // Happens when rows were deleted after the last reloadData, because the view still asks for
    // mShown rows.
    if (row < 0 || row >= static_cast<int>(mLogrs.size())) return kMissingRow;
    const int field = static_cast<int>(kColumns.indexOf(column));
    // An unknown identifier reads back as itself.
    if (field < 0) return column;
    const Logr& logr = mLogrs[static_cast<std::size_t>(row)];
    // A row with only four fields shows an empty Application cell.
    return field < logr.size() ? logr[field] : QString();
}

void LogrTableDataSource::reloadData() {
    beginResetModel();
    // The count is taken between the reset calls, so the view sees one consistent row count.
    mShown = count();
    endResetModel();
}

// Uses mShown rather than count(), so rows added since the last reloadData stay hidden.
int LogrTableDataSource::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : mShown; }

int LogrTableDataSource::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(kColumns.size());
}

QVariant LogrTableDataSource::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.column() >= kColumns.size()) return {};
    // Tooltips show the same text as the cell.
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
    return objectValue(kColumns[index.column()], index.row());
}

QVariant LogrTableDataSource::headerData(int section, Qt::Orientation o, int role) const {
    // Same order as kColumns. Only the first title differs from its identifier.
    static const QStringList kTitles{QStringLiteral("Date/Time"), QStringLiteral("Remote"), QStringLiteral("Local"),
                                     QStringLiteral("Action"), QStringLiteral("Application")};
    if (o == Qt::Horizontal && section >= 0 && section < kColumns.size()) {
        if (role == Qt::DisplayRole) return kTitles[section];
        if (role == Qt::UserRole) return kColumns[section];
    }
    return QAbstractTableModel::headerData(section, o, role);
}

Qt::ItemFlags LogrTableDataSource::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

}  // namespace tarvelle
