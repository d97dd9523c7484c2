#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <vector>

namespace tarvelle {

// The plug-in list and the model of the plug-in table. An entry is a map of
// texts ("path", "name", "version", "autoload", "status"), saved as it stands
// under the user default "plugins". Main thread only.
class TarvellePluginTableDataSource : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { AutoLoad, Name, Version, Status, ColumnCount };
    // Column identifiers as the table knows them.
    static QString columnIdentifier(int column);

    explicit TarvellePluginTableDataSource(QObject* parent = nullptr);

    // addPlugin: -- the row of the listed entry, or -1 when nothing could be
    // listed (no path, no bundle, no Info.plist). A listed bundle keeps its
    // entry, whichever path names it.
    int addPlugin(const QVariantMap& entry);
    // addPluginWithPath: -- the row of a new entry, or -1 when nothing was
    // added (a bundle listed already by any path included).
    int addPluginWithPath(const QString& path);
    // delPluginAtIndex: -- out of range does nothing.
    void delPluginAtIndex(int index);
    void delAll();

    int count() const { return static_cast<int>(mPlugins.size()); }
    // pluginAtIndex: -- empty outside the list.
    QVariantMap pluginAtIndex(int index) const;
    // getHash: -- the row of the bundle a path names, or -1.
    int rowOfPath(const QString& path) const;
    // getArray: -- the list as saved.
    QVariantList getArray() const;
    // Changes one key of a listed entry. A "status" other than "Failed" forgets why it failed.
    void setEntryValue(int index, const QString& key, const QString& value);
    // "status" "Failed", and why: the row's tooltip until its status changes.
    // Not saved with the list.
    void setFailed(int index, const QString& why);

    // An entry's "name" and "version" from a bundle's Info.plist; false when
    // the bundle has none.
    static bool readBundleInfo(const QString& bundlePath, QString* name, QString* version);
    // One trailing "/" removed.
    static QString normalizedPath(const QString& path);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

signals:
    // Any entry was added, removed or changed: the list is saved again.
    void listChanged();

private:
    void append(QVariantMap entry);

    void reindex();

    std::vector<QVariantMap> mPlugins;
    QHash<QString, int> mNames;      // path -> row
    QHash<QString, int> mBundles;    // the path without links -> row
    QHash<QString, QString> mWhyFailed;  // path -> why its load failed
};

}  // namespace tarvelle
