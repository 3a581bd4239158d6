#include "platform/toolkit/radio_group.h"

#include <QButtonGroup>
#include <QRadioButton>
#include <QVBoxLayout>

TRadioGroup::TRadioGroup(QWidget* parent)
    : QGroupBox(parent), buttons_(new QButtonGroup(this)), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(6, 2, 2, 2);
  layout_->setSpacing(0);
  QObject::connect(buttons_, &QButtonGroup::idClicked, this, [this](int id) {
    if (id == itemIndex_) return;
    itemIndex_ = id;
    emit Click();
  });
}

void TRadioGroup::setItems(const QStringList& items) {
  items_ = items;
  Rebuild();
}

void TRadioGroup::setItemIndex(int index) {
  // An index set before the items is kept until they arrive.
  itemIndex_ = index >= 0 ? index : -1;
  for (QAbstractButton* button : buttons_->buttons()) {
    button->setChecked(buttons_->id(button) == itemIndex_);
  }
  if (itemIndex_ < 0 && buttons_->checkedButton()) {
    buttons_->setExclusive(false);
    buttons_->checkedButton()->setChecked(false);
    buttons_->setExclusive(true);
  }
}

void TRadioGroup::Rebuild() {
  for (QAbstractButton* button : buttons_->buttons()) {
    buttons_->removeButton(button);
    delete button;
  }
  for (int i = 0; i < items_.size(); ++i) {
    auto* button = new QRadioButton(items_[i], this);
    buttons_->addButton(button, i);
    layout_->addWidget(button);
  }
  setItemIndex(itemIndex_);
}
