/*
 * Keeps the plug-in list as a vector of string maps and serves it to a table view as a Qt model
 * with four columns. Two hashes index rows by the path as stored and by its canonical form, so
 * lookups and duplicate checks work whichever spelling names a bundle. append keeps both hashes
 * current, and reindex rebuilds them after a removal shifts rows. The reason a load failed is held
 * apart, keyed by path, and appears only as a tooltip. Each change emits listChanged after the
 * model's own notifications, so the owner can save the list.
 */
#include "TarvellePluginTableDataSource.h"

#include <QFileInfo>

#include "client/PlistFile.h"

namespace tarvelle {

namespace {

const QString kPath = QStringLiteral("path");
const QString kName = QStringLiteral("name");
const QString kVersion = QStringLiteral("version");
const QString kAutoload = QStringLiteral("autoload");
const QString kStatus = QStringLiteral("status");

// Turns an absent plist value into an empty string, which the callers treat like a missing key.
QString text(const std::optional<std::string>& value) {
    return value ? QString::fromStdString(*value) : QString();
}

// The bundle itself: one entry whichever path (link, "..", "./") names it.
QString bundleOf(const QString& path) { return QFileInfo(path).canonicalFilePath(); }

}  // namespace

// ColumnCount and any number outside the enum give an empty string.
QString TarvellePluginTableDataSource::columnIdentifier(int column) {
    switch (column) {
        case AutoLoad: return QStringLiteral("AutoLoad");
        case Name: return QStringLiteral("Name");
        case Version: return QStringLiteral("Version");
        case Status: return QStringLiteral("Status");
        default: return {};
    }
}

TarvellePluginTableDataSource::TarvellePluginTableDataSource(QObject* parent) : QAbstractTableModel(parent) {
    // Only a capacity hint; the list grows past 50 as needed.
    mPlugins.reserve(50);
}

// At most one slash is removed, and never from "/" itself: "a/b//" becomes "a/b/", while "/" stays
// "/".
QString TarvellePluginTableDataSource::normalizedPath(const QString& path) {
    if (path.size() > 1 && path.endsWith(QLatin1Char('/'))) return path.left(path.size() - 1);
    return path;
}

// Only a missing or unreadable plist returns false, and then name and version are left untouched.
bool TarvellePluginTableDataSource::readBundleInfo(const QString& bundlePath, QString* name, QString* version) {
    const auto info = PlistFile::read((bundlePath + QStringLiteral("/Contents/Info.plist")).toStdString());
    if (!info) return false;
    const QString bundleName = text(info->string("CFBundleName"));
    const QString shortVersion = text(info->string("CFBundleShortVersionString"));
    const QString bundleVersion = text(info->string("CFBundleVersion"));
    *name = bundleName.isEmpty() ? QStringLiteral("Unknown") : bundleName;
    // Version fallbacks: both keys give "2.1 (412)" for short version 2.1 and bundle version 412,
    // one alone is used as it is, and none gives "Unknown".
    if (!shortVersion.isEmpty() && !bundleVersion.isEmpty())
        *version = QStringLiteral("%1 (%2)").arg(shortVersion, bundleVersion);
    else if (!shortVersion.isEmpty())
        *version = shortVersion;
    else if (!bundleVersion.isEmpty())
        *version = bundleVersion;
    else
        *version = QStringLiteral("Unknown");
    return true;
}

void TarvellePluginTableDataSource::append(QVariantMap entry) {
    const int row = count();
    // The new row index equals the current count because the entry is pushed last; the indexes are
    // filled before endInsertRows, so views see a consistent model.
    beginInsertRows({}, row, row);
    const QString path = entry.value(kPath).toString();
    mNames.insert(path, row);
    // A path that does not exist has an empty canonical form, so such entries share the "" key;
    // rowOfPath never looks that key up.
    mBundles.insert(bundleOf(path), row);
    mPlugins.push_back(std::move(entry));
    endInsertRows();
    emit listChanged();
}

// Rebuilds both indexes from scratch, which is needed after an erase because every following row
// number moves down by one.
void TarvellePluginTableDataSource::reindex() {
    mNames.clear();
    mBundles.clear();
    for (int row = 0; row < count(); ++row) {
        const QString path = mPlugins[row].value(kPath).toString();
        mNames.insert(path, row);
        mBundles.insert(bundleOf(path), row);
    }
}

int TarvellePluginTableDataSource::addPlugin(const QVariantMap& given) {
    // The path is normalized before any lookup, so "x.bundle/" and "x.bundle" meet in the same
    // entry.
    if (!given.contains(kPath)) return -1;
    const QString path = normalizedPath(given.value(kPath).toString());
    if (path.isEmpty() || !QFileInfo::exists(path)) return -1;
    // A bundle already listed under any spelling returns its row and leaves the stored entry
    // unchanged.
    if (const int row = rowOfPath(path); row >= 0) return row;
    QString name, version;
    if (!readBundleInfo(path, &name, &version)) return -1;
    // Starting from the given map keeps other saved keys; path, name and version are overwritten
    // from disk, and status always starts as "Not Loaded".
    QVariantMap entry = given;
    entry.insert(kPath, path);
    entry.insert(kName, name);
    entry.insert(kVersion, version);
    // A saved autoload value is kept; otherwise it defaults to "FALSE".
    if (!entry.contains(kAutoload)) entry.insert(kAutoload, QStringLiteral("FALSE"));
    entry.insert(kStatus, QStringLiteral("Not Loaded"));
    append(std::move(entry));
    // append pushes at the end, so the new row is count() - 1.
    return count() - 1;
}

int TarvellePluginTableDataSource::addPluginWithPath(const QString& given) {
    const QString path = normalizedPath(given);
    // Unlike addPlugin, an already listed bundle yields -1 rather than its row, so a repeated
    // folder scan adds nothing.
    if (path.isEmpty() || !QFileInfo::exists(path) || rowOfPath(path) >= 0) return -1;
    QString name, version;
    if (!readBundleInfo(path, &name, &version)) return -1;
    append(QVariantMap{{kPath, path},
                       {kName, name},
                       {kVersion, version},
                       {kAutoload, QStringLiteral("FALSE")},
                       {kStatus, QStringLiteral("Not Loaded")}});
    return count() - 1;
}

void TarvellePluginTableDataSource::delPluginAtIndex(int index) {
    if (index < 0 || index >= count()) return;
    beginRemoveRows({}, index, index);
    // The failure reason is removed first, while its path can still be read from the entry about
    // to be erased.
    mWhyFailed.remove(mPlugins[index].value(kPath).toString());
    mPlugins.erase(mPlugins.begin() + index);
    // reindex runs before endRemoveRows, so the hashes already match the shifted rows when views
    // react.
    reindex();
    endRemoveRows();
    emit listChanged();
}

void TarvellePluginTableDataSource::delAll() {
    // An empty list returns without any signal, so no listChanged fires and no save follows.
    if (mPlugins.empty()) return;
    // A model reset rather than row removals: views drop all rows at once.
    beginResetModel();
    mPlugins.clear();
    mNames.clear();
    mBundles.clear();
    mWhyFailed.clear();
    endResetModel();
    emit listChanged();
}

// Returns a copy; changes have to go through setEntryValue.
QVariantMap TarvellePluginTableDataSource::pluginAtIndex(int index) const {
    if (index < 0 || index >= count()) return {};
    return mPlugins[index];
}

// The exact path is tried first, then the canonical form, so "/p/../p/A.bundle" finds a row listed
// as "/p/A.bundle". A path that does not exist has no canonical form and gives -1 unless it was
// stored exactly.
int TarvellePluginTableDataSource::rowOfPath(const QString& path) const {
    if (const int row = mNames.value(path, -1); row >= 0) return row;
    const QString bundle = bundleOf(path);
    return bundle.isEmpty() ? -1 : mBundles.value(bundle, -1);
}

QVariantList TarvellePluginTableDataSource::getArray() const {
    QVariantList list;
    list.reserve(count());
    for (const QVariantMap& entry : mPlugins) list.push_back(entry);
    return list;
}

void TarvellePluginTableDataSource::setEntryValue(int index, const QString& key, const QString& value) {
    if (index < 0 || index >= count()) return;
    // Runs before the equality test, so a stale reason is forgotten even when the status value
    // itself is unchanged.
    if (key == kStatus && value != QLatin1String("Failed")) mWhyFailed.remove(mPlugins[index].value(kPath).toString());
    // An unchanged value returns here with no dataChanged and no listChanged, so nothing is saved.
    if (mPlugins[index].value(key) == value) return;
    mPlugins[index].insert(key, value);
    // The whole row is reported as changed, because one key can feed either the checkbox or a text
    // column.
    emit dataChanged(this->index(index, 0), this->index(index, ColumnCount - 1));
    emit listChanged();
}

// The reason is stored before the status changes, so the dataChanged emitted inside setEntryValue
// already finds it. When the row was already "Failed", setEntryValue stays silent, and the extra
// tooltip signal still shows the new reason.
void TarvellePluginTableDataSource::setFailed(int index, const QString& why) {
    if (index < 0 || index >= count()) return;
    mWhyFailed.insert(mPlugins[index].value(kPath).toString(), why);
    setEntryValue(index, kStatus, QStringLiteral("Failed"));
    emit dataChanged(this->index(index, 0), this->index(index, ColumnCount - 1), {Qt::ToolTipRole});
}

int TarvellePluginTableDataSource::rowCount(const QModelIndex& parent) const {
    // A flat table: only the invisible root has rows.
    return parent.isValid() ? 0 : count();
}

int TarvellePluginTableDataSource::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TarvellePluginTableDataSource::data(const QModelIndex& index, int role) const {
    // checkIndex turns away indexes from other models, out-of-range cells and any child index.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const QVariantMap& entry = mPlugins[index.row()];
    // Tooltips cover every column of the row; an empty reason returns an invalid QVariant, so no
    // tooltip shows.
    if (role == Qt::ToolTipRole) {
        const QString why = mWhyFailed.value(entry.value(kPath).toString());
        return why.isEmpty() ? QVariant() : QVariant(why);
    }
    // The AutoLoad column has no text, only a checkbox derived from the stored string; any value
    // but "TRUE" reads as unchecked.
    if (index.column() == AutoLoad) {
        if (role != Qt::CheckStateRole) return {};
        return entry.value(kAutoload).toString() == QLatin1String("TRUE") ? Qt::Checked : Qt::Unchecked;
    }
    if (role != Qt::DisplayRole) return {};
    switch (index.column()) {
        case Name: return entry.value(kName).toString();
        case Version: return entry.value(kVersion).toString();
        case Status: return entry.value(kStatus).toString();
        default: return {};
    }
}

QVariant TarvellePluginTableDataSource::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case AutoLoad: return tr("Auto Load");
        case Name: return tr("Name");
        case Version: return tr("Version");
        case Status: return tr("Status");
        default: return {};
    }
}

bool TarvellePluginTableDataSource::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return false;
    // Only checkbox toggles in the AutoLoad column are accepted; every other edit returns false.
    if (index.column() != AutoLoad || role != Qt::CheckStateRole || !value.isValid()) return false;
    // Qt::PartiallyChecked counts as off here.
    const bool on = value.toInt() == Qt::Checked;
    // The value is stored as the string "TRUE" or "FALSE", and setEntryValue emits the signals.
    setEntryValue(index.row(), kAutoload, on ? QStringLiteral("TRUE") : QStringLiteral("FALSE"));
    return true;
}

// Every valid cell is enabled and selectable; only AutoLoad adds ItemIsUserCheckable, which lets
// the view toggle it through setData.
Qt::ItemFlags TarvellePluginTableDataSource::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == AutoLoad) f |= Qt::ItemIsUserCheckable;
    return f;
}

}  // namespace tarvelle
