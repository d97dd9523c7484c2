/*
 * Maps an executable path to a small icon image. It reads the desktop entries in each data
 * folder's applications directory, then looks for the named icon in the hicolor theme and pixmaps
 * folders. imageForExecutable builds the index of Exec programs to Icon names on its first call,
 * under the mutex. It looks up the icon name by full path, then by file name, falling back to the
 * file name itself, and loads the image after the lock is released. Image loading reads only the
 * constant folder list. SVGs are rendered at the icon side, and other images larger than twice
 * that side are scaled down.
 */
#include "AppIconImages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QStandardPaths>
#include <QTextStream>

namespace tarvelle::socketlist {

namespace {

// Images wider or taller than twice this side (64 pixels) are scaled to fit within 32x32.
constexpr int kIconSide = 32;
// Desktop entries larger than 256 KiB are skipped without being read.
constexpr qint64 kMaxEntryBytes = 256 * 1024;

// The program an Exec line starts: its first word, quotes removed.
QString execProgram(const QString& exec) {
    const QString trimmed = exec.trimmed();
    // For a quoted Exec such as "/opt/my app/run" --flag the result is /opt/my app/run; an
    // unclosed quote yields an empty string, which readDesktopEntry drops.
    if (trimmed.startsWith(u'"')) {
        const qsizetype end = trimmed.indexOf(u'"', 1);
        return end > 0 ? trimmed.mid(1, end - 1) : QString();
    }
    // Unquoted: the text before the first space, or the whole string when it has none.
    return trimmed.section(u' ', 0, 0);
}

// Icon, Exec and TryExec of the [Desktop Entry] group.
struct DesktopEntry {
    QString icon;
    QStringList programs;
};

// Yields nullopt when the file is too large or cannot be opened, or when its [Desktop Entry] group
// lacks an Icon or any usable Exec/TryExec program.
std::optional<DesktopEntry> readDesktopEntry(const QString& file) {
    QFile f(file);
    if (f.size() > kMaxEntryBytes || !f.open(QIODevice::ReadOnly | QIODevice::Text)) return std::nullopt;
    QTextStream in(&f);
    DesktopEntry entry;
    bool inMain = false;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.startsWith(u'[')) {
            // Each group header switches reading on or off, so keys in any other group are
            // ignored.
            inMain = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMain) continue;
        const qsizetype eq = line.indexOf(u'=');
        // Lines with no '=' or an empty key are skipped.
        if (eq <= 0) continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        // A later Icon line replaces an earlier one; every Exec and TryExec program is collected,
        // so each maps to the same icon.
        if (key == QLatin1String("Icon")) entry.icon = value;
        else if (key == QLatin1String("Exec") || key == QLatin1String("TryExec"))
            if (const QString p = execProgram(value); !p.isEmpty()) entry.programs << p;
    }
    if (entry.icon.isEmpty() || entry.programs.isEmpty()) return std::nullopt;
    return entry;
}

QImage readImage(const QString& file) {
    QImageReader reader(file);
    reader.setDecideFormatFromContent(true);
    // Only SVG is rendered at the requested size; raster formats are read at native size and
    // scaled afterwards if too large.
    if (reader.supportsOption(QImageIOHandler::ScaledSize) && reader.format() == "svg")
        reader.setScaledSize(QSize(kIconSide, kIconSide));
    QImage image = reader.read();
    if (image.isNull()) return {};
    // Example: a 256x128 PNG becomes 32x16 with its aspect kept; a 48x48 image is returned as is
    // because neither side exceeds 64.
    return image.width() > kIconSide * 2 || image.height() > kIconSide * 2
               ? image.scaled(kIconSide, kIconSide, Qt::KeepAspectRatio, Qt::SmoothTransformation)
               : image;
}

}  // namespace

AppIconImages::AppIconImages(QStringList dataDirs) : mDataDirs(std::move(dataDirs)) {}

QStringList AppIconImages::defaultDataDirs() {
    return QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
}

// Runs once, under mLock, from the first imageForExecutable call.
void AppIconImages::indexDesktopEntries() {
    // Earlier folders win, as the desktop's own lookup does.
    for (const QString& dir : mDataDirs) {
        const QDir apps(dir + QStringLiteral("/applications"));
        for (const QFileInfo& file : apps.entryInfoList({QStringLiteral("*.desktop")}, QDir::Files, QDir::Name)) {
            const auto entry = readDesktopEntry(file.filePath());
            if (!entry) continue;
            for (const QString& program : entry->programs) {
                mIconByExec.insert(program, entry->icon);  // keeps the first for a path
                // A bare program name is found on PATH; match it by file name.
                if (!program.contains(u'/')) continue;
                // For /usr/bin/foo the alias is foo, so a lookup of another path ending in foo can
                // still find the icon by file name.
                const QString name = QFileInfo(program).fileName();
                // The file-name alias is added only when absent, so an alias already present under
                // that name is kept.
                if (!mIconByExec.contains(name)) mIconByExec.insert(name, entry->icon);
            }
        }
    }
}

// Absolute names are read directly and other names with a slash are refused. Bare names are
// searched folder by folder: the hicolor sizes in the listed order, each with .png, .svg and .xpm,
// then pixmaps. The first image that decodes is returned.
QImage AppIconImages::loadIcon(const QString& iconName) const {
    if (iconName.isEmpty()) return {};
    if (QDir::isAbsolutePath(iconName)) return readImage(iconName);
    // Refusing relative paths keeps the name from pointing outside the searched icon folders.
    if (iconName.contains(u'/')) return {};
    static const char* const kSizes[] = {"32x32", "48x48", "64x64", "24x24", "128x128", "256x256", "scalable"};
    static const char* const kSuffixes[] = {".png", ".svg", ".xpm"};
    for (const QString& dir : mDataDirs) {
        for (const char* size : kSizes)
            for (const char* suffix : kSuffixes) {
                const QString file = QStringLiteral("%1/icons/hicolor/%2/apps/%3%4").arg(dir, QLatin1String(size),
                                                                                         iconName, QLatin1String(suffix));
                // A file that exists but fails to decode does not end the search; the next
                // candidate is tried.
                if (QFileInfo::exists(file))
                    if (QImage image = readImage(file); !image.isNull()) return image;
            }
        for (const char* suffix : kSuffixes) {
            const QString file = QStringLiteral("%1/pixmaps/%2%3").arg(dir, iconName, QLatin1String(suffix));
            if (QFileInfo::exists(file))
                if (QImage image = readImage(file); !image.isNull()) return image;
        }
    }
    return {};
}

QImage AppIconImages::imageForExecutable(const QString& path) {
    if (path.isEmpty()) return {};
    QString iconName;
    {
        std::lock_guard guard(mLock);
        // The index is built on the first call rather than in the constructor, so the disk scan
        // runs on the calling thread.
        if (!mIndexed) {
            indexDesktopEntries();
            mIndexed = true;
        }
        const QString name = QFileInfo(path).fileName();
        // Lookup order is full path, then file name, then the file name itself as a theme icon
        // name; /usr/bin/firefox with no entry tries the icon named firefox.
        iconName = mIconByExec.value(path, mIconByExec.value(name, name));
    }
    // mDataDirs is const, so the disk search needs no lock.
    return loadIcon(iconName);
}

}  // namespace tarvelle::socketlist
