#pragma once
// Application icons as images, loaded on any thread (the processor thread
// makes rows): no QIcon or QPixmap here, those belong to the main thread.

#include <QHash>
#include <QImage>
#include <QString>
#include <QStringList>

#include <mutex>
#include <optional>

namespace tarvelle::socketlist {

class AppIconImages {
public:
    // dataDirs: the XDG data folders to search ("applications/" for desktop
    // entries, "icons/hicolor/..." and "pixmaps/" for their icons). Read
    // them on the main thread (QStandardPaths) and hand them in.
    explicit AppIconImages(QStringList dataDirs);

    // The icon of the desktop entry whose Exec (or TryExec) names the
    // executable, else the theme icon named like the executable; a null image
    // when none is found (the caller shows the generic icon).
    QImage imageForExecutable(const QString& path);

    // The folders the desktop uses, for the default instance.
    static QStringList defaultDataDirs();

private:
    void indexDesktopEntries();
    QImage loadIcon(const QString& iconName) const;

    const QStringList mDataDirs;
    std::mutex mLock;
    bool mIndexed = false;
    // Executable path or file name to the entry's Icon value.
    QHash<QString, QString> mIconByExec;
};

}  // namespace tarvelle::socketlist
