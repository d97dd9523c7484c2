/*
 * Builds column layout records from a saved entry map or from explicit values, and matches records
 * against saved entries by name.
 */
#include "RuleTableColumn.h"

namespace tarvelle {

RuleTableColumn RuleTableColumn::columnWithValues(const QVariantMap& values) {
    RuleTableColumn c;
    c.mVals = values;
    return c;
}

RuleTableColumn RuleTableColumn::columnWithName(const QString& name, int tableColumn, int width, bool visible) {
    RuleTableColumn c;
    c.setName(name);
    c.setWidth(width);
    c.setVisible(visible);
    c.mColumn = tableColumn;
    return c;
}

bool RuleTableColumn::isEqual(const QVariantMap& saved) const {
    const auto it = saved.constFind(QStringLiteral("name"));
    // A saved map without "name" never matches, even when this record's name is empty.
    return it != saved.constEnd() && it->toString() == name();
}

}  // namespace tarvelle
