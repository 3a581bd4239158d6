#include "platform/toolkit/radio_group.h"

#include <QButtonGroup>
#include <QRadioButton>
#include <QVBoxLayout>

TRadioGroup::TRadioGroup(QWidget* parent)
    : QGroupBox(parent), buttons_(new QButtonGroup(this)), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(6, 2, 2, 2);
  layout_->setSpacing(0);
  // Taking tab focus lets the form's tab order place the group; once it has buttons, focus
  // passes on to the tab-stop button.
  setFocusPolicy(Qt::TabFocus);
  QObject::connect(buttons_, &QButtonGroup::idClicked, this, [this](int id) {
    if (id == itemIndex_) return;
    itemIndex_ = id;
    UpdateTabStop();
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
  UpdateTabStop();
}

void TRadioGroup::Rebuild() {
  setFocusProxy(nullptr);
  for (QAbstractButton* button : buttons_->buttons()) {
    buttons_->removeButton(button);
    delete button;
  }
  // New buttons would join the end of the window's focus chain: keep them right after the
  // group, where the form's tab order put it.
  QWidget* previous = this;
  for (int i = 0; i < items_.size(); ++i) {
    auto* button = new QRadioButton(items_[i], this);
    buttons_->addButton(button, i);
    layout_->addWidget(button);
    QWidget::setTabOrder(previous, button);
    previous = button;
  }
  setItemIndex(itemIndex_);
}

void TRadioGroup::UpdateTabStop() {
  const QList<QAbstractButton*> buttons = buttons_->buttons();
  if (buttons.isEmpty()) return;
  QAbstractButton* stop = buttons_->button(ItemIndex());
  if (!stop) stop = buttons_->button(0);
  for (QAbstractButton* button : buttons) {
    button->setFocusPolicy(button == stop ? Qt::StrongFocus : Qt::ClickFocus);
  }
  setFocusProxy(stop);
}
