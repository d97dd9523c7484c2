// The activate-at-start-up checkbox of both applications. It shows the two
// launch daemons' RunAtLoad, mixed when they disagree, but the user's click
// gives on or off only: mixed is a state shown, never one chosen.
#pragma once

class QCheckBox;

namespace tarvelle::ActivateCheckBox {

// state: 1 on, 0 off, -1 mixed.
void show(QCheckBox* box, int state);
// After the user's click: the box back to two states; true when it is on.
bool clicked(QCheckBox* box);

}  // namespace tarvelle::ActivateCheckBox
