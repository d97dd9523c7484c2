#pragma once

#include <QIcon>
#include <QImage>
#include <QString>

namespace tarvelle {

// Icons for executables, as the rule editor and the monitors show them.
class Icons {
public:
    // Inside an "X.app" bundle: the icon file its Info.plist names. Otherwise
    // the desktop theme's icon named like the program, else the generic
    // executable icon. No path, or a bundle without a loadable icon: the
    // generic application icon.
    static QIcon getApplicationIcon(const QString& path);
    static QIcon getGenericApplicationIcon();
    static QIcon getGenericExecutableIcon();
    // The image darkened by half where it has pixels (selected rows); a null
    // image for a null one.
    static QImage retainedHighlightedImageForImage(const QImage& image);
};

}  // namespace tarvelle
