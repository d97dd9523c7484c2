/*
 * Chooses icons for programs and marks selected images. For a path inside a bundle it decodes the
 * icon file that Utilities finds. Any other path gets a theme icon named after its file name, with
 * generic icons as the last resort. themeIcon adds the style's standard pixmap as a fallback only
 * under a widget application. retainedHighlightedImageForImage composites a half-black layer over
 * a copy of an image.
 */
#include "ui/Icons.h"

#include <QApplication>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <QStyle>

#include "client/Utilities.h"

namespace tarvelle {

namespace {

// QApplication::style exists only in a widget application; under a plain core or GUI application
// the theme lookup alone may give a null icon.
QIcon themeIcon(const QString& name, QStyle::StandardPixmap fallback) {
    // Where no theme has the icon, the style's own picture stands in.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        return QIcon::fromTheme(name, QApplication::style()->standardIcon(fallback));
    return QIcon::fromTheme(name);
}

}  // namespace

QIcon Icons::getGenericApplicationIcon() {
    return themeIcon(QStringLiteral("application-default-icon"), QStyle::SP_DesktopIcon);
}

QIcon Icons::getGenericExecutableIcon() {
    return themeIcon(QStringLiteral("application-x-executable"), QStyle::SP_FileIcon);
}

QIcon Icons::getApplicationIcon(const QString& path) {
    if (path.isEmpty()) return getGenericApplicationIcon();
    const std::string native = path.toStdString();
    // With no short name the path is handled as a plain program rather than a bundle.
    if (!Utilities::getApplicationShortName(native)) {
        QIcon icon = QIcon::fromTheme(QFileInfo(path).fileName(), getGenericExecutableIcon());
        // The null check catches a theme lookup without the style fallback that found nothing.
        return icon.isNull() ? getGenericApplicationIcon() : icon;
    }
    if (const auto file = Utilities::bundleIconFile(native)) {
        QImageReader reader(QString::fromStdString(*file));
        // Reading the format from the content still loads an icon file whose extension is wrong or
        // missing.
        reader.setDecideFormatFromContent(true);
        const QImage image = reader.read();
        if (!image.isNull()) return QIcon(QPixmap::fromImage(image));
    }
    return getGenericApplicationIcon();
}

QImage Icons::retainedHighlightedImageForImage(const QImage& image) {
    if (image.isNull()) return {};
    QImage out(image.size(), QImage::Format_ARGB32_Premultiplied);
    // Copying the pixel ratio makes deviceIndependentSize match the source, so the fill below
    // covers the whole image.
    out.setDevicePixelRatio(image.devicePixelRatio());
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(0, 0, image);
    // Source-atop: only where the image has pixels.
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    // Example: an opaque white pixel becomes mid grey; a fully transparent pixel stays
    // transparent, since source-atop keeps the destination's alpha.
    painter.fillRect(QRectF(QPointF(0, 0), out.deviceIndependentSize()), QColor::fromRgbF(0, 0, 0, 0.5));
    painter.end();
    return out;
}

}  // namespace tarvelle
