// The selection dialog.
#include "Morvane/Forms/TSelectForm.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Morvane/Forms/WindowPlacement.h"

namespace Morvane::Forms {

namespace {

// Asks for one entry of a list and holds the dialog open until OK is pressed. Button1Click sets
// choiceMade_, which reject() and closeEvent() both consult before they let the dialog go.
// SelectEntry wraps the whole course: it fills the list, runs the dialog and reads the index.
constexpr int kFontPoints = 8;

}  // namespace

TSelectForm::TSelectForm(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint) {
  setObjectName("TSelectForm");
  QFont face = font();
  face.setPointSize(kFontPoints);
  setFont(face);
  setWindowTitle("Select");
  Label = new QLabel("Select");
  Label->setObjectName("Label");
  ComboBox = new QComboBox;
  ComboBox->setObjectName("ComboBox");
  // Not editable, so the user can only pick a listed entry and the index stays meaningful.
  ComboBox->setEditable(false);
  Button1 = new QPushButton("OK");
  Button1->setObjectName("Button1");
  Button1->setDefault(true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(8, 6, 8, 6);
  column->addWidget(Label);
  auto* row = new QHBoxLayout;
  row->addWidget(ComboBox, 1);
  row->addWidget(Button1);
  column->addLayout(row);
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  setFixedSize(kClientWidth, kClientHeight);
}

void TSelectForm::Button1Click() {
  // Set before accept(), so that a close or reject that follows is let through.
  choiceMade_ = true;
  accept();
}

void TSelectForm::reject() {
  if (choiceMade_) QDialog::reject();
}

void TSelectForm::closeEvent(QCloseEvent* event) {
  if (!choiceMade_) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void TSelectForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  CentreOnOwner(*this);
  // Each showing starts at the first entry, so the list has to be filled before; a selection made
  // earlier is dropped.
  ComboBox->setCurrentIndex(0);
}

int SelectEntry(QWidget* owner, const std::string& caption, const std::string& question,
                const std::vector<std::string>& entries) {
  // Without entries there is nothing to choose, so no dialog opens. With three entries the result
  // lies between 0 and 2.
  if (entries.empty()) return -1;
  TSelectForm form(owner);
  form.setWindowTitle(QString::fromStdString(caption));
  form.Label->setText(QString::fromStdString(question));
  for (const std::string& entry : entries) form.ComboBox->addItem(QString::fromStdString(entry));
  form.exec();
  return form.ComboBox->currentIndex();
}

}  // namespace Morvane::Forms
