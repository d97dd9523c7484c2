/*
 * Turns a file the user picks into a program path. Plain files resolve through links. For
 * ".desktop" files, the Exec line of the [Desktop Entry] group is read, unescaped and split, and
 * its first program word is looked up in the search path when it is bare. For ".app" folders, the
 * Info.plist names the executable inside Contents. Any failure comes back as a user-facing
 * message. fileDialogChooser opens a modeless, self-deleting dialog and delivers at most one
 * choice.
 */
#include "ApplicationChooser.h"

#include <QFileDialog>
#include <QStandardPaths>
#include <filesystem>
#include <sstream>

#include "client/PlistFile.h"
#include "client/RegularFile.h"

namespace tarvelle {

namespace {

namespace fs = std::filesystem;

// Desktop entries longer than 1 MiB are not read.
constexpr std::size_t kMaxDesktopEntry = 1024 * 1024;

bool endsWith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Wraps the name in curly double quotes for messages.
QString quotedName(const std::string& s) { return QStringLiteral("\u201c%1\u201d").arg(QString::fromStdString(s)); }

// Links resolved, as the running program's path reads.
std::string resolvedPath(const fs::path& p) {
    std::error_code ec;
    const fs::path real = fs::canonical(p, ec);
    // canonical fails when, for example, the path does not exist. The lexically normalised path is
    // used then.
    return ec ? p.lexically_normal().string() : real.string();
}

// The Exec value of the [Desktop Entry] group.
std::optional<std::string> execValue(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    bool inEntry = false;
    // Returns the first Exec key in [Desktop Entry]. Any later group header ends that group, and
    // trailing CRs, blank lines and '#' comments are skipped.
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        if (key != "Exec") continue;
        std::size_t from = eq + 1;
        while (from < line.size() && line[from] == ' ') ++from;
        return line.substr(from);
    }
    return std::nullopt;
}

// The string escapes of a desktop entry value, applied before the quoting.
std::string unescapeString(const std::string& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // A backslash at the very end is kept as it is.
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        switch (v[++i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            // Unknown escapes keep the backslash, so the quoting step in desktopExecProgram still
            // sees sequences such as \".
            default: out += '\\'; out += v[i]; break;
        }
    }
    return out;
}

bool isFieldCode(const std::string& word) {
    // A field code is '%' followed by one letter, such as %U.
    return word.size() == 2 && word[0] == '%' && std::isalpha(static_cast<unsigned char>(word[1]));
}

ResolvedApplication failure(QString text) { return {std::nullopt, std::move(text)}; }

ResolvedApplication fromDesktopEntry(const std::string& chosen, const QString& searchPath) {
    const auto text = readRegularFile(chosen, Links::Follow, kMaxDesktopEntry);
    if (!text) return failure(QStringLiteral("%1 cannot be read: %2").arg(quotedName(chosen), QString::fromStdString(text.error())));
    const auto exec = execValue(*text);
    if (!exec) return failure(QStringLiteral("%1 has no Exec line in its [Desktop Entry] group.").arg(quotedName(chosen)));
    // For example, Exec=%U "/opt/a b/run" --x names /opt/a b/run.
    const auto program = desktopExecProgram(*exec);
    if (!program) return failure(QStringLiteral("The Exec line of %1 names no program.").arg(quotedName(chosen)));
    // A bare name is searched in searchPath, split on ':' with empty parts skipped.
    if (program->find('/') == std::string::npos) {
        const QString found = QStandardPaths::findExecutable(QString::fromStdString(*program),
                                                             searchPath.split(QLatin1Char(':'), Qt::SkipEmptyParts));
        if (found.isEmpty())
            return failure(QStringLiteral("%1, the program of %2, is not in the program search path.")
                               .arg(quotedName(*program), quotedName(chosen)));
        return {resolvedPath(found.toStdString()), {}};
    }
    // A name that has a slash but does not start with one is relative and is rejected.
    if ((*program)[0] != '/')
        return failure(QStringLiteral("The Exec line of %1 names %2, which is not a full path.")
                           .arg(quotedName(chosen), quotedName(*program)));
    return {resolvedPath(*program), {}};
}

ResolvedApplication fromBundle(const std::string& bundle) {
    const fs::path contents = fs::path(bundle) / "Contents";
    std::unique_ptr<PlistFile> info = PlistFile::read((contents / "Info.plist").string());
    const auto executable = info ? info->string("CFBundleExecutable") : std::nullopt;
    // Without a readable list naming one, the bundle stands for itself.
    if (!executable || executable->empty()) return {bundle, {}};
    // A slash or ".." in the name would reach outside Contents/Linux or Contents/MacOS, so such
    // names are rejected.
    if (executable->find('/') != std::string::npos || executable->find("..") != std::string::npos)
        return failure(QStringLiteral("The bundle %1 names the executable %2, which is not a plain file name.")
                           .arg(quotedName(bundle), quotedName(*executable)));
    std::error_code ec;
    const fs::path linuxBuild = contents / "Linux" / *executable;
    if (fs::is_regular_file(linuxBuild, ec)) return {linuxBuild.string(), {}};
    // The MacOS path is returned without checking that it exists.
    return {(contents / "MacOS" / *executable).string(), {}};
}

}  // namespace

std::optional<std::string> desktopExecProgram(const std::string& exec) {
    const std::string v = unescapeString(exec);
    std::size_t i = 0;
    // The loop moves past unquoted field codes only. Any other word ends it, either with that word
    // or with none.
    while (i < v.size()) {
        while (i < v.size() && v[i] == ' ') ++i;
        if (i == v.size()) break;
        std::string word;
        bool wasQuoted = false;
        if (v[i] == '"') {
            wasQuoted = true;
            ++i;
            bool closed = false;
            while (i < v.size()) {
                const char ch = v[i++];
                if (ch == '"') {
                    closed = true;
                    break;
                }
                // Inside quotes a backslash escapes only ", `, $ and itself. Any other backslash
                // stays in the word.
                if (ch == '\\' && i < v.size() && std::string_view("\"`$\\").find(v[i]) != std::string_view::npos) {
                    word += v[i++];
                    continue;
                }
                word += ch;
            }
            if (!closed) return std::nullopt;
            // The closing quote must end the word: "a"b is broken quoting.
            if (i < v.size() && v[i] != ' ') return std::nullopt;
        } else {
            while (i < v.size() && v[i] != ' ') word += v[i++];
        }
        if (!wasQuoted && isFieldCode(word)) continue;
        if (!wasQuoted) {
            // "%%" stands for one percent sign.
            for (std::size_t at = word.find("%%"); at != std::string::npos; at = word.find("%%", at + 1))
                word.erase(at, 1);
        }
        // An empty word, such as "", names no program.
        if (word.empty()) return std::nullopt;
        return word;
    }
    return std::nullopt;
}

ResolvedApplication resolveApplication(const std::string& chosen, const QString& searchPath) {
    if (chosen.empty()) return failure(QStringLiteral("No file was chosen."));
    std::string path = chosen;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::error_code ec;
    // status follows links, so a link to a folder counts as a folder.
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return failure(QStringLiteral("%1 does not exist.").arg(quotedName(path)));
    if (fs::is_directory(st)) {
        if (endsWith(path, ".app")) return fromBundle(path);
        return failure(QStringLiteral("%1 is a folder, not a program, a desktop entry or an .app bundle.").arg(quotedName(path)));
    }
    if (endsWith(path, ".desktop")) return fromDesktopEntry(path, searchPath);
    // Any other file, executable or not, stands for itself.
    return {resolvedPath(path), {}};
}

ApplicationChooser fileDialogChooser() {
    return [](QWidget* parent, std::function<void(const QString&)> chosen) {
        auto* dialog = new QFileDialog(parent, QStringLiteral("Choose an Application"));  // deletes itself on close
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setFileMode(QFileDialog::ExistingFile);
        // Bundles are folders here: entering one chooses it.
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        dialog->setWindowModality(Qt::NonModal);
        // Both handlers share one callback. std::exchange empties it on first use, so a second
        // signal finds it null and does nothing.
        auto once = std::make_shared<std::function<void(const QString&)>>(std::move(chosen));
        QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [once](const QString& file) {
            if (*once) std::exchange(*once, nullptr)(file);
        });
        // Entering a ".app" folder counts as choosing it. Any other folder is just browsed.
        QObject::connect(dialog, &QFileDialog::directoryEntered, dialog, [dialog, once](const QString& dir) {
            if (!dir.endsWith(QLatin1String(".app")) || !*once) return;
            std::exchange(*once, nullptr)(dir);
            dialog->close();
        });
        dialog->show();
    };
}

}  // namespace tarvelle
