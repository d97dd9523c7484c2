// Draws the status item's image, "Tarvelle_16.png", and its highlighted form
// (shown while the item's menu is open), each also at twice the size for
// dense screens: a shield with a brick wall across it. Run at build time:
//   tarvelle-make-icons OUTPUT_DIR
#include <QColor>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QString>
#include <cstdio>

namespace {

QPainterPath shield(double s) {
    // In a 16-unit box: flat top with rounded corners, sides that curve to a point.
    QPainterPath p;
    const double k = s / 16.0;
    p.moveTo(2.5 * k, 2.0 * k);
    p.quadTo(8.0 * k, 0.6 * k, 13.5 * k, 2.0 * k);
    p.lineTo(13.5 * k, 7.5 * k);
    p.quadTo(13.0 * k, 12.5 * k, 8.0 * k, 15.2 * k);
    p.quadTo(3.0 * k, 12.5 * k, 2.5 * k, 7.5 * k);
    p.closeSubpath();
    return p;
}

QImage draw(int size, bool highlighted) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const double k = size / 16.0;
    const QPainterPath outline = shield(size);
    // Normal: a blue shield with a dark rim that reads on light and dark panels.
    // Highlighted: white, as a selected item is drawn on the selection colour.
    const QColor fill = highlighted ? QColor(255, 255, 255) : QColor(0x2f, 0x6f, 0xb0);
    const QColor rim = highlighted ? QColor(255, 255, 255) : QColor(0x14, 0x33, 0x55);
    const QColor mortar = highlighted ? QColor(0x2f, 0x6f, 0xb0) : QColor(255, 255, 255);
    painter.setPen(QPen(rim, 1.0 * k));
    painter.setBrush(fill);
    painter.drawPath(outline);
    // The wall: three courses of bricks, clipped to the shield.
    painter.setClipPath(outline);
    // Lines on pixel centres, so they stay sharp at 16 pixels.
    painter.setPen(QPen(mortar, 1.0 * k, Qt::SolidLine, Qt::FlatCap));
    const double rows[] = {5.5, 8.5, 11.5};
    for (double y : rows) painter.drawLine(QPointF(2.0 * k, y * k), QPointF(14.0 * k, y * k));
    // Joints alternate from course to course, as laid bricks do.
    const double joints[][2] = {{7.5, 0}, {4.5, 10.5}, {7.5, 0}};
    const double tops[] = {2.5, 5.5, 8.5};
    for (int r = 0; r < 3; ++r)
        for (double x : joints[r])
            if (x > 0) painter.drawLine(QPointF(x * k, tops[r] * k), QPointF(x * k, (tops[r] + 3.0) * k));
    painter.end();
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tarvelle-make-icons OUTPUT_DIR\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    struct Variant {
        const char* name;
        int size;
        bool highlighted;
    };
    const Variant variants[] = {
        {"Tarvelle_16.png", 16, false},
        {"Tarvelle_16@2x.png", 32, false},
        {"Tarvelle_16_highlighted.png", 16, true},
        {"Tarvelle_16_highlighted@2x.png", 32, true},
    };
    for (const Variant& v : variants) {
        if (!draw(v.size, v.highlighted).save(out.filePath(QString::fromLatin1(v.name)), "PNG")) {
            std::fprintf(stderr, "tarvelle-make-icons: cannot write %s\n", v.name);
            return 1;
        }
    }
    return 0;
}
