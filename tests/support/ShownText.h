#pragma once
// What labels put on screen, markup rendered the way the label renders it.

#include <QLabel>
#include <QStringList>
#include <QTextDocument>

namespace tarvelle::test {

inline QString shownText(const QLabel& label) {
    const bool rich = label.textFormat() == Qt::RichText ||
                      (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(label.text()));
    if (!rich) return label.text();
    QTextDocument doc;
    doc.setHtml(label.text());
    // Line breaks come back as the Unicode line separator.
    return doc.toPlainText().replace(QChar(0x2028), QLatin1Char('\n'));
}

// The texts of every label of a window (a message box: its text and informative text).
inline QStringList shownTexts(const QWidget& window) {
    QStringList out;
    for (const QLabel* label : window.findChildren<QLabel*>()) out << shownText(*label);
    return out;
}

// The label showing exactly this text, or null.
inline QLabel* labelShowing(const QWidget& window, const QString& text) {
    for (QLabel* label : window.findChildren<QLabel*>())
        if (shownText(*label) == text) return label;
    return nullptr;
}

}  // namespace tarvelle::test
