// The authorisation alert, built in code. Every control keeps the name the
// controller knows it by as its objectName, so tests find it with findChild.
// A dialog, so Return answers with its default button, Allow.
#pragma once

#include <QDialog>

class QButtonGroup;
class QCheckBox;
class QFrame;
class QLabel;
class QPushButton;
class QRadioButton;

namespace tarvelle::menubar {

class AlertWindow : public QDialog {
    Q_OBJECT
public:
    explicit AlertWindow(QWidget* parent = nullptr);

    QLabel* mAlertCountTxt;
    QLabel* mAlertMessageTxt;
    QLabel* mAlertAddressTxt;
    QLabel* mAlertHostTxt;
    QLabel* mAlertInterfaceTxt;
    QLabel* mAlertPortTxt;
    QLabel* mAlertOwnerTxt;
    QLabel* mAlertApplicationTxt;
    QLabel* mAlertProcessTxt;
    QLabel* mAlertLocationTxt;
    QLabel* mAlertRememberDescTxt;
    // Why this request cannot be remembered as the alert shows it; hidden when it can.
    QLabel* mAlertRememberNoteTxt;
    // The time left before the automatic answer; hidden while there is none.
    QLabel* mAlertAutoAnswerTxt;
    QFrame* mAlertDetailsBox;
    QFrame* mAlertDescBox;
    QWidget* mAlertRememberMatrix;
    // Cell tags 0 forever, 1 until quit, 2 until reboot, 3 once.
    QButtonGroup* mAlertRememberGroup;
    QRadioButton* mAlertRememberForeverBtn;
    QRadioButton* mAlertRememberQuitBtn;
    QRadioButton* mAlertRememberRebootBtn;
    QRadioButton* mAlertRememberOnceBtn;
    QCheckBox* mAlertRememberApplBtn;
    QCheckBox* mAlertRememberAddrBtn;
    QCheckBox* mAlertRememberPortBtn;
    QPushButton* mAlertDetailsBtn;
    QPushButton* mAlertAllowBtn;
    QPushButton* mAlertDenyBtn;
};

}  // namespace tarvelle::menubar
