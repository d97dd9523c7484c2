/*
 * Writes, reads and removes one desktop-entry autostart file. Writing quotes the program with
 * quoteExec and then applies the value escapes, and QSaveFile replaces the whole file. Reading
 * reverses the two layers in the opposite order: execValue takes the Exec line from the [Desktop
 * Entry] group, unescapeValue undoes the value escapes and parseExec undoes the quoting.
 * isRegistered compares the first argument read back, and unregisterItem deletes the file.
 */
#include "ui/LoginItems.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

#include "base/Diagnostics.h"

namespace tarvelle {

namespace {

const QString kFileName = QStringLiteral("vantorial.tarvelle.TarvelleMB.desktop");

// Characters that make an Exec argument need quotes.
bool needsQuotes(const QString& arg) {
    // An empty argument needs quotes, or it would vanish when the line is split on spaces.
    if (arg.isEmpty()) return true;
    for (const QChar c : arg)
        if (QStringLiteral(" \t\n\"'\\><~|&;$*?#()`").contains(c)) return true;
    return false;
}

// The string escapes of a desktop-entry value.
QString escapeValue(const QString& s) {
    // No "\s" is produced; spaces stay literal because Exec splitting needs them.
    QString out;
    for (const QChar c : s) {
        if (c == u'\\')
            out += QStringLiteral("\\\\");
        else if (c == u'\n')
            out += QStringLiteral("\\n");
        else if (c == u'\t')
            out += QStringLiteral("\\t");
        else if (c == u'\r')
            out += QStringLiteral("\\r");
        else
            out += c;
    }
    return out;
}

std::optional<QString> unescapeValue(const QString& s) {
    QString out;
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i] != u'\\') {
            out += s[i];
            continue;
        }
        // A lone trailing backslash makes the value malformed.
        if (++i == s.size()) return std::nullopt;
        switch (s[i].unicode()) {
            case '\\': out += u'\\'; break;
            case 'n': out += u'\n'; break;
            case 't': out += u'\t'; break;
            case 'r': out += u'\r'; break;
            case 's': out += u' '; break;
            // Unknown escapes keep their backslash, so a quoted "\"" or "\$" reaches parseExec
            // unchanged.
            default: out += u'\\'; out += s[i]; break;  // left for the Exec quoting
        }
    }
    return out;
}

// The Exec value of the entry file; none without a readable entry.
std::optional<QString> execValue(bool* hidden) {
    // Only keys inside [Desktop Entry] count; a later Exec line overrides an earlier one, and
    // Hidden counts only when it is exactly "true".
    QFile file(LoginItems::autostartFile());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return std::nullopt;
    QTextStream in(&file);
    bool inEntry = false;
    std::optional<QString> exec;
    while (!in.atEnd()) {
        const QString line = in.readLine();
        if (line.startsWith(u'[')) {
            // Any other group header ends the entry group until it appears again.
            inEntry = line.trimmed() == QStringLiteral("[Desktop Entry]");
            continue;
        }
        if (!inEntry) continue;
        const qsizetype eq = line.indexOf(u'=');
        // Lines without "=" (blank lines, plain comments) are skipped.
        if (eq < 0) continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (key == QStringLiteral("Exec"))
            exec = value;
        else if (key == QStringLiteral("Hidden") && hidden)
            *hidden = value == QStringLiteral("true");
    }
    return exec;
}

}  // namespace

QString LoginItems::autostartFile() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // Only an absolute XDG_CONFIG_HOME counts.
    if (config.isEmpty() || !QDir::isAbsolutePath(config)) config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/autostart/") + kFileName;
}

QString LoginItems::quoteExec(const QStringList& argv) {
    QStringList parts;
    for (const QString& arg : argv) {
        QString a = arg;
        // The doubled percent sign comes back as one in parseExec, so a literal "%" survives the
        // round trip.
        a.replace(u'%', QStringLiteral("%%"));  // no field codes in our arguments
        if (needsQuotes(arg)) {
            QString quoted = QStringLiteral("\"");
            for (const QChar c : a) {
                // Example: /opt/my app/run$ becomes "/opt/my app/run\$" (with the quotes).
                if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
                quoted += c;
            }
            quoted += u'"';
            a = quoted;
        }
        parts << a;
    }
    // The value escapes come last, so the quoting's own backslashes double: the argument a\b
    // becomes "a\\b" after quoting and "a\\\\b" in the file.
    return escapeValue(parts.join(u' '));
}

std::optional<QStringList> LoginItems::parseExec(const QString& value) {
    const std::optional<QString> text = unescapeValue(value);
    if (!text) return std::nullopt;
    QStringList args;
    QString current;
    bool have = false, quoted = false;
    // A two-state scanner: inside quotes a backslash takes the next character literally; outside
    // them spaces and tabs split arguments.
    for (qsizetype i = 0; i < text->size(); ++i) {
        const QChar c = text->at(i);
        if (quoted) {
            if (c == u'\\') {
                if (++i == text->size()) return std::nullopt;
                current += text->at(i);
            } else if (c == u'"') {
                quoted = false;
            } else if (c == u'%') {
                // Inside quotes, "%%" gives "%" and any other field code is dropped; a trailing
                // "%" is malformed.
                if (++i == text->size()) return std::nullopt;
                if (text->at(i) == u'%') current += u'%';
            } else {
                current += c;
            }
            continue;
        }
        if (c == u' ' || c == u'\t') {
            // Runs of whitespace give no empty arguments, because have stays false until a
            // character or a quote appears.
            if (have) args << current;
            current.clear();
            have = false;
        } else if (c == u'"') {
            // Setting have here keeps "" as an empty argument, and text next to quotes joins up:
            // a"b c" gives one argument "ab c".
            quoted = have = true;
        } else if (c == u'%') {
            if (++i == text->size()) return std::nullopt;
            if (text->at(i) == u'%') {
                current += u'%';
                have = true;
            }  // other field codes expand to nothing here
        } else {
            current += c;
            have = true;
        }
    }
    // An unclosed quote makes the value malformed.
    if (quoted) return std::nullopt;
    if (have) args << current;
    return args;
}

bool LoginItems::registerItem(const QString& program) {
    if (program.isEmpty() || !QDir::isAbsolutePath(program)) {
        diag("LoginItems::registerItem", "not an absolute program path: %s", qPrintable(program));
        return false;
    }
    const QString path = autostartFile();
    // The autostart directory is created when missing.
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        diag("LoginItems::registerItem", "cannot make %s", qPrintable(QFileInfo(path).absolutePath()));
        return false;
    }
    // QSaveFile writes to a temporary file and renames it on commit, so a failed write leaves the
    // old entry as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        diag("LoginItems::registerItem", "cannot write %s", qPrintable(path));
        return false;
    }
    QTextStream out(&file);
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=Tarvelle FW\n"
        << "Comment=Asks about connections that the firewall holds\n"
        << "Exec=" << quoteExec({program}) << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
    out.flush();
    if (!file.commit()) {
        diag("LoginItems::registerItem", "cannot write %s", qPrintable(path));
        return false;
    }
    return true;
}

bool LoginItems::unregisterItem() {
    QFile file(autostartFile());
    // A file that is already gone counts as success.
    if (!file.exists()) return true;
    if (file.remove()) return true;
    diag("LoginItems::unregisterItem", "cannot remove %s", qPrintable(file.fileName()));
    return false;
}

std::optional<QString> LoginItems::registeredProgram() {
    bool hidden = false;
    const std::optional<QString> exec = execValue(&hidden);
    // An entry marked Hidden counts as no entry at all.
    if (!exec || hidden) return std::nullopt;
    const std::optional<QStringList> argv = parseExec(*exec);
    // An Exec line that parses to no arguments gives no program.
    if (!argv || argv->isEmpty()) return std::nullopt;
    return argv->front();
}

bool LoginItems::isRegistered(const QString& program) {
    const std::optional<QString> registered = registeredProgram();
    // An empty program name matches any registered program.
    return registered && (program.isEmpty() || *registered == program);
}

}  // namespace tarvelle
