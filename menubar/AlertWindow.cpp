/*
 * Builds the authorisation alert's widget tree in code and fills in no texts; the controller
 * writes every field and folds parts in and out afterwards. The top row holds the bold message
 * with the request count beside it. Below it come the details form, the remember matrix of four
 * radio buttons beside three part checkboxes, a note, a remember description, and the Details,
 * Deny and Allow buttons. Every control is created with the dialog or one of its frames as Qt
 * parent and gets its member name as objectName.
 */
#include "menubar/AlertWindow.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace tarvelle::menubar {

namespace {

// Outside text (paths, host names, locations) is never read as rich text.
QLabel* textField(QWidget* parent, const char* name) {
    // Plain-text format shows a path or host name containing angle brackets or entities literally
    // instead of parsing it as markup, and mouse selection lets the user copy the value.
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// Returning the argument with its own type lets a new widget be named and stored in a typed member
// in one expression, with no cast.
template <class W>
W* named(W* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

}  // namespace

// Qt::Window makes the dialog a top-level window even when a parent is given, and
// WindowStaysOnTopHint asks the window manager to keep it above other windows while a connection
// waits for an answer.
AlertWindow::AlertWindow(QWidget* parent) : QDialog(parent, Qt::Window | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("mAlertWin"));
    setWindowTitle(QStringLiteral("Tarvelle FW"));

    mAlertCountTxt = textField(this, "mAlertCountTxt");
    mAlertMessageTxt = textField(this, "mAlertMessageTxt");
    mAlertMessageTxt->setWordWrap(true);
    // Bold is set on a copy of the label's own font, so only the weight changes and the platform's
    // family and size stay.
    QFont bold = mAlertMessageTxt->font();
    bold.setBold(true);
    mAlertMessageTxt->setFont(bold);

    mAlertDetailsBox = named(new QFrame(this), "mAlertDetailsBox");
    mAlertDetailsBox->setFrameShape(QFrame::StyledPanel);
    auto* details = new QFormLayout(mAlertDetailsBox);
    mAlertApplicationTxt = textField(mAlertDetailsBox, "mAlertApplicationTxt");
    mAlertApplicationTxt->setWordWrap(true);
    mAlertProcessTxt = textField(mAlertDetailsBox, "mAlertProcessTxt");
    mAlertOwnerTxt = textField(mAlertDetailsBox, "mAlertOwnerTxt");
    mAlertAddressTxt = textField(mAlertDetailsBox, "mAlertAddressTxt");
    mAlertHostTxt = textField(mAlertDetailsBox, "mAlertHostTxt");
    mAlertPortTxt = textField(mAlertDetailsBox, "mAlertPortTxt");
    mAlertInterfaceTxt = textField(mAlertDetailsBox, "mAlertInterfaceTxt");
    mAlertLocationTxt = textField(mAlertDetailsBox, "mAlertLocationTxt");
    details->addRow(QStringLiteral("Application:"), mAlertApplicationTxt);
    details->addRow(QStringLiteral("Process:"), mAlertProcessTxt);
    details->addRow(QStringLiteral("Owner:"), mAlertOwnerTxt);
    details->addRow(QStringLiteral("Address:"), mAlertAddressTxt);
    details->addRow(QStringLiteral("Host:"), mAlertHostTxt);
    details->addRow(QStringLiteral("Port:"), mAlertPortTxt);
    details->addRow(QStringLiteral("Interface:"), mAlertInterfaceTxt);
    details->addRow(QStringLiteral("Location:"), mAlertLocationTxt);

    mAlertRememberMatrix = named(new QWidget(this), "mAlertRememberMatrix");
    auto* matrix = new QVBoxLayout(mAlertRememberMatrix);
    matrix->setContentsMargins(0, 0, 0, 0);
    // Exclusive by default, so one radio button is checked at a time. The ids the loop below
    // assigns, 0 to 3, follow the order of RememberChoice::Option, and the controller looks
    // buttons up with button(static_cast<int>(option)); reordering this list would check the wrong
    // button.
    mAlertRememberGroup = new QButtonGroup(mAlertRememberMatrix);
    mAlertRememberForeverBtn = named(new QRadioButton(QStringLiteral("Remember forever"), mAlertRememberMatrix),
                                     "mAlertRememberForeverBtn");
    mAlertRememberQuitBtn = named(new QRadioButton(QStringLiteral("Remember until quit"), mAlertRememberMatrix),
                                  "mAlertRememberQuitBtn");
    mAlertRememberRebootBtn = named(new QRadioButton(QStringLiteral("Remember until reboot"), mAlertRememberMatrix),
                                    "mAlertRememberRebootBtn");
    mAlertRememberOnceBtn =
        named(new QRadioButton(QStringLiteral("Once"), mAlertRememberMatrix), "mAlertRememberOnceBtn");
    int tag = 0;
    for (QRadioButton* b : {mAlertRememberForeverBtn, mAlertRememberQuitBtn, mAlertRememberRebootBtn,
                            mAlertRememberOnceBtn}) {
        mAlertRememberGroup->addButton(b, tag++);
        matrix->addWidget(b);
    }
    // Matches the default option of RememberChoice, so the window and a fresh choice agree before
    // any request is shown.
    mAlertRememberOnceBtn->setChecked(true);

    // Created without a parent; it is owned once it is added to the remember row further down.
    auto* named3 = new QVBoxLayout;
    mAlertRememberApplBtn = named(new QCheckBox(QStringLiteral("Application"), this), "mAlertRememberApplBtn");
    mAlertRememberAddrBtn = named(new QCheckBox(QStringLiteral("Address"), this), "mAlertRememberAddrBtn");
    mAlertRememberPortBtn = named(new QCheckBox(QStringLiteral("Port"), this), "mAlertRememberPortBtn");
    for (QCheckBox* b : {mAlertRememberApplBtn, mAlertRememberAddrBtn, mAlertRememberPortBtn}) {
        // All three parts start checked; while Once is selected the controller keeps them
        // disabled.
        b->setChecked(true);
        named3->addWidget(b);
    }
    named3->addStretch();

    mAlertDescBox = named(new QFrame(this), "mAlertDescBox");
    auto* desc = new QVBoxLayout(mAlertDescBox);
    desc->setContentsMargins(0, 0, 0, 0);
    mAlertRememberDescTxt = textField(mAlertDescBox, "mAlertRememberDescTxt");
    mAlertRememberDescTxt->setWordWrap(true);
    desc->addWidget(mAlertRememberDescTxt);
    mAlertRememberNoteTxt = textField(this, "mAlertRememberNoteTxt");
    mAlertRememberNoteTxt->setWordWrap(true);
    mAlertRememberNoteTxt->hide();
    mAlertAutoAnswerTxt = textField(this, "mAlertAutoAnswerTxt");
    mAlertAutoAnswerTxt->hide();

    mAlertDetailsBtn = named(new QPushButton(QStringLiteral("Details"), this), "mAlertDetailsBtn");
    mAlertDenyBtn = named(new QPushButton(QStringLiteral("Deny"), this), "mAlertDenyBtn");
    mAlertAllowBtn = named(new QPushButton(QStringLiteral("Allow"), this), "mAlertAllowBtn");
    // Return answers Allow wherever the focus is; Space presses the focused button.
    mAlertAllowBtn->setDefault(true);
    // An autoDefault button in a dialog becomes the Return target while it has focus; turning that
    // off for these two keeps Return bound to Allow after Tab moves focus onto Deny or Details.
    for (QPushButton* b : {mAlertDetailsBtn, mAlertDenyBtn}) b->setAutoDefault(false);

    auto* top = new QHBoxLayout;
    top->addWidget(mAlertMessageTxt, 1);
    // Top alignment keeps the count level with the first line when the message wraps onto several
    // lines, and the stretch factor 1 gives the message all spare width.
    top->addWidget(mAlertCountTxt, 0, Qt::AlignTop);
    auto* remember = new QHBoxLayout;
    remember->addWidget(mAlertRememberMatrix);
    remember->addLayout(named3);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(mAlertDetailsBtn);
    buttons->addStretch();
    buttons->addWidget(mAlertAutoAnswerTxt);
    buttons->addWidget(mAlertDenyBtn);
    buttons->addWidget(mAlertAllowBtn);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(mAlertDetailsBox);
    layout->addLayout(remember);
    layout->addWidget(mAlertRememberNoteTxt);
    layout->addWidget(mAlertDescBox);
    layout->addLayout(buttons);
    // SetMinimumSize makes the dialog's minimum follow the layout, so showing the details and the
    // description raises it and the window cannot be made smaller than its visible rows.
    layout->setSizeConstraint(QLayout::SetMinimumSize);

    // The details start folded away.
    mAlertDetailsBox->hide();
    // Both boxes fold together: actionAlertDetails shows or hides them as a pair and moves the
    // bottom edge by the sum of their size hints.
    mAlertDescBox->hide();
    mAlertMessageTxt->setMinimumWidth(400);
    // The height comes from sizeHint taken after the folding above, so it fits the collapsed
    // layout.
    resize(520, sizeHint().height());
}

}  // namespace tarvelle::menubar
