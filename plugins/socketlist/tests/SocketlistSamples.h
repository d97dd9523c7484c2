// The monitor window filled with sample rows, for pictures of the window.
#pragma once

#include <QLabel>
#include <QPainter>

#include "ApplMonitorWindow.h"
#include "ApplTableModel.h"
#include "SocketFixtures.h"

namespace tarvelle::test {

// The caller owns the window.
inline QWidget* sampleMonitorWindow() {
    using namespace socketlist;
    // Default settings, so the source reads the real clock. Only the one path gets a drawn icon:
    // two filled circles on a transparent 64×64 image.
    auto source = std::make_shared<AM_ApplTableDataSource>(SocketlistSettings{}, [](const QString& path) {
        if (path != "/usr/lib/firefox-esr/firefox-esr") return QImage();
        QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(QColor(0xE6, 0x60, 0x00));
        p.setPen(Qt::NoPen);
        p.drawEllipse(4, 4, 56, 56);
        p.setBrush(QColor(0x20, 0x3C, 0x8C));
        p.drawEllipse(18, 18, 28, 28);
        return image;
    });
    // The picture test expects four applications and five connections from these six adds and one
    // delete.
    for (int i = 0; i < 3; ++i) source->addSock(*sock("/usr/lib/firefox-esr/firefox-esr"));
    source->addSock(*sock("/usr/bin/ssh"));
    source->addSock(*sock(std::nullopt, 1, 22));
    source->addSock(*sock(std::nullopt, 2));
    source->delSock(*sock(std::nullopt, 2));
    auto* window = new ApplMonitorWindow(source);
    // The model shows nothing until reloadData, so the rows are loaded before the window is handed
    // back.
    window->model()->reloadData();
    // The status line is filled here from the source's counts, because nothing in the window sets
    // it during this setup.
    window->statusLine()->setText(statusText(source->count(), source->sockCount()));
    window->resize(300, 260);
    return window;
}

}  // namespace tarvelle::test
