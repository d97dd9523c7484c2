#pragma once

#include <QString>
#include <QVariantMap>
#include <array>

namespace tarvelle {

// The rule table's columns: identifier (also the header menu title and the
// saved name), width and visibility when no layout is saved. The model's column
// numbers follow this order.
struct RuleColumnDefault {
    const char* identifier;
    int width;
    bool shown;
};

inline constexpr std::array<RuleColumnDefault, 16> kRuleTableColumns{{
    {"On", 22, true},
    {"Address", 251, true},
    {"Action", 55, true},
    {"Application", 128, true},
    {"Count", 47, true},
    {"Last", 122, true},
    {"Created", 122, false},
    {"Unique ID", 90, false},
    {"List", 59, false},
    {"Logging", 61, false},
    {"Position", 51, false},
    {"Category", 60, false},
    {"User", 83, false},
    {"Group", 85, false},
    {"Rule ID", 71, false},
    {"Interface", 77, false},
}};

// The layout record of one column: its saved values "name", "width" and
// "visible", and the table column (the model's column number) it stands for.
class RuleTableColumn {
public:
    static constexpr int kNoColumn = -1;

    // columnWithValues: -- a copy of the saved entries, without table column.
    static RuleTableColumn columnWithValues(const QVariantMap& values);
    // columnWithName:tableColumn:width:visible:
    static RuleTableColumn columnWithName(const QString& name, int tableColumn, int width, bool visible);

    const QVariantMap& values() const { return mVals; }
    void setValues(const QVariantMap& values) { mVals = values; }
    QString name() const { return mVals.value(QStringLiteral("name")).toString(); }
    void setName(const QString& name) { mVals.insert(QStringLiteral("name"), name); }
    int width() const { return mVals.value(QStringLiteral("width")).toInt(); }
    void setWidth(int width) { mVals.insert(QStringLiteral("width"), width); }
    // A missing value reads as hidden.
    bool visible() const { return mVals.value(QStringLiteral("visible")).toBool(); }
    void setVisible(bool visible) { mVals.insert(QStringLiteral("visible"), visible); }
    int column() const { return mColumn; }

    // isEqual: -- by name against a record, a saved entry or an identifier.
    bool isEqual(const RuleTableColumn& other) const { return name() == other.name(); }
    bool isEqual(const QVariantMap& saved) const;
    bool isEqual(const QString& identifier) const { return name() == identifier; }

private:
    QVariantMap mVals;
    int mColumn = kNoColumn;
};

}  // namespace tarvelle
