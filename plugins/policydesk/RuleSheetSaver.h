// The rule edit sheet without its windows: what the controls hold, how a rule
// loads into them, and the requests a Save sends.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "records/TarvelleRule.h"

namespace tarvelle {

class Tarvelle;

// What the sheet's controls show.
struct RuleSheetState {
    std::uint32_t list = RuleList::kConnection;
    std::uint32_t term = 1;
    std::uint32_t category = RuleCategory::kMain;
    QString actionTitle = QStringLiteral("Allow");
    QString interfaceTitle = QStringLiteral("Any interface");
    bool enabled = true;
    bool logging = false;
    bool pckts = false;
    bool stats = false;
    QString statFreqText;
    bool whiteList = false;
    bool blackList = false;
    bool alert = false;
    QString alertText;
    // Table rows in their order; users and groups hold every row, on or off.
    std::vector<std::shared_ptr<TarvelleConn>> connections;
    std::vector<std::shared_ptr<TarvelleAppl>> applications;
    std::vector<std::shared_ptr<TarvelleUser>> users;
    std::vector<std::shared_ptr<TarvelleGroup>> groups;
};

// A selected row of the application outline: an application, or one path of
// its chain.
struct ApplSelection {
    std::size_t appl = 0;
    std::optional<std::size_t> path;
};

class RuleSheetSaver {
public:
    static constexpr std::uint32_t kNewRulePosition = RulePosition::kFront;
    static constexpr std::uint32_t kNewRuleType = RuleType::kFilter;
    static constexpr std::uint32_t kNewRuleCall = RuleCall::kInfo;
    static inline const QString kDefaultAlert = QStringLiteral(
        "%Direction% connection. Local: %local_addr%:%local_port%, Remote: %remote_addr%:%remote_port%. [%action%]");
    static inline const QString kMagicTitle = QStringLiteral("Magic");
    static inline const QString kAskTitle = QStringLiteral("Ask");

    // The action pop-up: none for "Magic" (the rule keeps its action).
    static std::optional<std::uint32_t> actionForTitle(const QString& title);
    // "Allow" for any code outside the table.
    static QString titleForAction(std::optional<std::uint32_t> action);
    // The action pop-up changed: companions only for Ask, so other titles
    // clear both boxes. Answers whether the boxes are enabled.
    static bool actionChanged(RuleSheetState& state);
    static QString storedInterface(const QString& title);
    static QString interfaceTitle(const std::string* stored);
    // The frequency field as saved: 1 for 0, an empty text or no number.
    static std::uint32_t statFreq(const QString& text);

    // The copy the sheet edits, so the table's rule stays as it was until the
    // kernel echoes the save. Extra actions are copied too: the toggles
    // change their flags.
    static RuleRef editCopy(const RuleRef& tableRule);
    // The toggles: the copy's first action of that type takes the flag.
    static void setActionEnabled(TarvelleRule& copy, std::uint32_t type, bool on);

    // The controls for a rule (none: a new rule). Users and groups are left
    // to the tables' models.
    static RuleSheetState load(const TarvelleRule* rule);

    // Sends what the sheet holds: original is the sheet's copy of the rule
    // under edit, or none for a new rule. Answers the rules sent, in order.
    // A full send queue raises as the builders do; what was queued stays.
    static std::vector<RuleRef> save(const RuleRef& original, const RuleSheetState& state, Tarvelle* client);

    // The application outline's add and delete buttons.
    static void addApplication(std::vector<std::shared_ptr<TarvelleAppl>>& appls,
                               const std::optional<ApplSelection>& selected, const std::string& path);
    static void deleteApplication(std::vector<std::shared_ptr<TarvelleAppl>>& appls,
                                  const std::optional<ApplSelection>& selected);
};

}  // namespace tarvelle
