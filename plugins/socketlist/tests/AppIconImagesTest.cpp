/*
 * Tests AppIconImages against a temporary data folder laid out with applications, hicolor 48x48
 * apps and pixmaps subfolders. Every icon is a PNG filled with one colour, so the centre pixel of
 * a returned image tells which file was picked. One test runs a table of executables through
 * imageForExecutable; the other calls it from four threads at once.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <thread>

#include "AppIconImages.h"

using tarvelle::socketlist::AppIconImages;

namespace {

// A data folder with desktop entries and hicolor icons of one colour each.
class IconFolder {
public:
    IconFolder() {
        QDir(dir.path()).mkpath(QStringLiteral("applications"));
        QDir(dir.path()).mkpath(QStringLiteral("icons/hicolor/48x48/apps"));
        QDir(dir.path()).mkpath(QStringLiteral("pixmaps"));
    }
    // A failed open ends only this helper; the test itself goes on and the missing entry shows up
    // in the later checks.
    void entry(const QString& file, const QString& body) {
        QFile f(dir.path() + QStringLiteral("/applications/") + file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(body.toUtf8());
    }
    QString icon(const QString& relative, QColor colour) {
        QImage image(48, 48, QImage::Format_ARGB32);
        image.fill(colour);
        const QString path = dir.path() + u'/' + relative;
        EXPECT_TRUE(image.save(path, "PNG"));
        return path;
    }
    QTemporaryDir dir;
};

// A null image maps to an invalid QColor, so "no icon" compares equal to a default QColor in the
// cases.
QColor centre(const QImage& image) { return image.isNull() ? QColor() : image.pixelColor(image.rect().center()); }

}  // namespace

TEST(AppIconImagesTest, DesktopEntryThenThemeNameThenNothing) {
    IconFolder folder;
    folder.entry("editor.desktop", "[Desktop Entry]\nName=Editor\nExec=\"/opt/ed/bin/editor\" %F\nIcon=ed-icon\n");
    // The entry's second group also has an Icon line, yet green is expected, so only the [Desktop
    // Entry] group counts.
    folder.entry("term.desktop", "[Desktop Entry]\nExec=term --new\nIcon=term-icon\n[Desktop Action x]\nIcon=no\n");
    // Exec names only "run", so this entry can match /usr/lib/tool/run through TryExec alone.
    folder.entry("absolute.desktop", "[Desktop Entry]\nTryExec=/usr/lib/tool/run\nExec=run\nIcon=" +
                                         folder.dir.path() + "/pixmaps/own.png\n");
    folder.icon("icons/hicolor/48x48/apps/ed-icon.png", Qt::red);
    folder.icon("icons/hicolor/48x48/apps/term-icon.png", Qt::green);
    folder.icon("pixmaps/own.png", Qt::blue);
    // No desktop entry refers to themed.png; it is expected only through the program's file name.
    folder.icon("pixmaps/themed.png", Qt::yellow);

    AppIconImages icons({folder.dir.path()});
    struct Case {
        const char* exe;
        QColor colour;  // invalid: no icon
    };
    const Case cases[] = {
        {"/opt/ed/bin/editor", Qt::red},  // Exec names the path
        {"/usr/bin/term", Qt::green},     // a bare Exec matches by file name
        {"/usr/lib/tool/run", Qt::blue},  // TryExec, with an absolute Icon path
        {"/usr/bin/themed", Qt::yellow},  // no entry: the icon named like the program
        {"/usr/bin/unheard-of", QColor()},
        {"", QColor()},
    };
    // Streaming the executable labels each failing case.
    for (const Case& c : cases) EXPECT_EQ(centre(icons.imageForExecutable(c.exe)), c.colour) << c.exe;
}

TEST(AppIconImagesTest, LoadsAsImagesOffTheMainThread) {
    IconFolder folder;
    folder.entry("editor.desktop", "[Desktop Entry]\nExec=/opt/ed/bin/editor\nIcon=ed-icon\n");
    folder.icon("icons/hicolor/48x48/apps/ed-icon.png", Qt::red);
    AppIconImages icons({folder.dir.path()});
    QImage got[4];
    {
        // The threads are joined when the vector leaves this block, before any result is checked;
        // each thread writes only its own slot.
        std::vector<std::jthread> threads;
        for (QImage& out : got) threads.emplace_back([&] { out = icons.imageForExecutable("/opt/ed/bin/editor"); });
    }
    for (const QImage& image : got) EXPECT_EQ(centre(image), QColor(Qt::red));
}
