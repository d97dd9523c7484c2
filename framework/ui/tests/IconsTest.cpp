/*
 * Tests the Icons helpers. A program path inside an .app resolves to the image named by
 * CFBundleIconFile in its Info.plist. It falls back to the generic application icon when the
 * bundle, the entry or the image is missing, and to the generic executable icon for a path in no
 * bundle. The highlight transform must halve the colour of opaque pixels and keep transparent ones
 * transparent. Icons are compared as 16-pixel ARGB32 images.
 */
#include <gtest/gtest.h>

#include <QColor>
#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QTemporaryDir>

#include "ui/Icons.h"

using tarvelle::Icons;

namespace {

// Rendering at 16x16 and converting to one format makes QImage equality compare pixels, not pixel
// formats.
QImage pixels(const QIcon& icon) { return icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32); }

void writeFile(const QString& path, const QByteArray& data) {
    // The .app trees do not exist in the temporary folder, so parent folders are made first.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    // An ASSERT in a void helper only leaves the helper; the test itself carries on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// With a null iconEntry the CFBundleIconFile key is left out, which is the Plain.app case.
QByteArray infoPlist(const char* iconEntry) {
    QByteArray xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleExecutable</key><string>Example</string>";
    if (iconEntry) xml += QByteArray("<key>CFBundleIconFile</key><string>") + iconEntry + "</string>";
    return xml + "</dict></plist>\n";
}

}  // namespace

TEST(IconsTest, BundleIconOrGenericIcons) {
    const QImage app = pixels(Icons::getGenericApplicationIcon());
    const QImage exe = pixels(Icons::getGenericExecutableIcon());
    ASSERT_FALSE(app.isNull());
    ASSERT_FALSE(exe.isNull());
    // If both generic icons looked alike, the fallback checks below could not tell which one was
    // chosen.
    ASSERT_NE(app, exe);

    QTemporaryDir dir;
    const QString root = dir.path();
    QImage red(16, 16, QImage::Format_ARGB32);
    red.fill(Qt::red);
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        red.save(&buffer, "PNG");
    }
    // Example.app names "Example": Resources/Example.icns (any image format the
    // desktop reads). Broken.app names a file that is no image.
    writeFile(root + "/Example.app/Contents/Info.plist", infoPlist("Example"));
    writeFile(root + "/Example.app/Contents/Resources/Example.icns", png);
    // Broken names its file with the extension, Example without one; both live in
    // Contents/Resources.
    writeFile(root + "/Broken.app/Contents/Info.plist", infoPlist("Broken.icns"));
    writeFile(root + "/Broken.app/Contents/Resources/Broken.icns", "not an image");
    writeFile(root + "/Plain.app/Contents/Info.plist", infoPlist(nullptr));

    // The path points into Contents/MacOS and must resolve up to the bundle. The expected side
    // goes through QIcon and pixmap as well, so both sides get the same conversion.
    EXPECT_EQ(pixels(Icons::getApplicationIcon(root + "/Example.app/Contents/MacOS/Example")), pixels(QIcon(QPixmap::fromImage(red))));
    EXPECT_EQ(pixels(Icons::getApplicationIcon(root + "/Broken.app/Contents/MacOS/Broken")), app);
    EXPECT_EQ(pixels(Icons::getApplicationIcon(root + "/Plain.app/Contents/MacOS/Plain")), app);
    EXPECT_EQ(pixels(Icons::getApplicationIcon(root + "/Missing.app/Contents/MacOS/Missing")), app);
    // A path outside any bundle gets the executable icon, while an empty path gets the application
    // icon.
    EXPECT_EQ(pixels(Icons::getApplicationIcon("/usr/bin/ssh")), exe);
    EXPECT_EQ(pixels(Icons::getApplicationIcon(QString())), app);
}

TEST(IconsTest, HighlightDarkensOnlyTheImagesPixels) {
    EXPECT_TRUE(Icons::retainedHighlightedImageForImage(QImage()).isNull());
    // Expected results halve each channel and keep alpha: white 255 becomes about 128, and
    // (200,100,0) becomes (100,50,0). near allows 1 either way for rounding 127.5.
    QImage image(3, 1, QImage::Format_ARGB32);
    image.setPixelColor(0, 0, QColor(255, 255, 255, 255));
    image.setPixelColor(1, 0, QColor(0, 0, 0, 0));
    image.setPixelColor(2, 0, QColor(200, 100, 0, 255));
    const QImage out = Icons::retainedHighlightedImageForImage(image).convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(out.size(), image.size());
    const auto near = [](QColor c, int r, int g, int b, int a) {
        return std::abs(c.red() - r) <= 1 && std::abs(c.green() - g) <= 1 && std::abs(c.blue() - b) <= 1 &&
               std::abs(c.alpha() - a) <= 1;
    };
    EXPECT_TRUE(near(out.pixelColor(0, 0), 128, 128, 128, 255)) << out.pixelColor(0, 0).name(QColor::HexArgb).toStdString();
    EXPECT_EQ(out.pixelColor(1, 0).alpha(), 0);
    EXPECT_TRUE(near(out.pixelColor(2, 0), 100, 50, 0, 255)) << out.pixelColor(2, 0).name(QColor::HexArgb).toStdString();
}
