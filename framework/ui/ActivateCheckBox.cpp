#include "ui/ActivateCheckBox.h"

#include <QCheckBox>

namespace tarvelle::ActivateCheckBox {

void show(QCheckBox* box, int state) {
    // Three states only while mixed is shown: a click from mixed goes on, and
    // from on or off to the other.
    box->setTristate(state < 0);
    box->setCheckState(state > 0 ? Qt::Checked : state == 0 ? Qt::Unchecked : Qt::PartiallyChecked);
}

bool clicked(QCheckBox* box) {
    box->setTristate(false);
    return box->checkState() == Qt::Checked;
}

}  // namespace tarvelle::ActivateCheckBox
