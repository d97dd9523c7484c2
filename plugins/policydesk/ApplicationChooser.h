// The application outline's add button: choosing a file and turning the choice
// into the program path that a rule's chain matches.
#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace tarvelle {

// The program a chosen file stands for, or an error for the user.
struct ResolvedApplication {
    std::optional<std::string> path;
    QString error;
};

// An executable or any other file: its path, links resolved. A desktop entry
// (".desktop"): the program its Exec line starts, looked up in searchPath
// when it is a bare name. A bundle folder ending in ".app": the executable
// that Contents/Info.plist names, under Contents/Linux when it is there, else
// under Contents/MacOS; the bundle itself when the list cannot be read or
// names none.
ResolvedApplication resolveApplication(const std::string& chosen, const QString& searchPath);

// The program word of a desktop entry's Exec value: the first argument,
// unescaped and unquoted, field codes dropped. None when there is none or the
// quoting is broken.
std::optional<std::string> desktopExecProgram(const std::string& exec);

// Opens a chooser and calls chosen with the picked path once, or never when
// the user cancels. Tests put one in place that answers at once.
using ApplicationChooser = std::function<void(QWidget* parent, std::function<void(const QString& path)> chosen)>;

// A modeless file dialog: files, desktop entries, or a ".app" folder (entering
// one chooses it).
ApplicationChooser fileDialogChooser();

}  // namespace tarvelle
