// The help of the command line.
#include "Morvane/Forms/THelpForm.h"

#include <QGridLayout>
#include <QLabel>

#include "Common/Runtime/TPStringTranslator.h"
#include "Morvane/CommandLine.h"
#include "Morvane/Forms/WindowPlacement.h"

namespace Morvane::Forms {

namespace {

// The first entry is the key that Retranslate looks up for the window title, so the array must be
// in the translator before the constructor calls Retranslate.
const char* const kCaption[] = {"THelpForm", "Options", "Parameter"};
constexpr int kFontPoints = 8;

}  // namespace

THelpForm::THelpForm(QWidget* parent) : QDialog(parent) {
  setObjectName("THelpForm");
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  QFont face = font();
  face.setPointSize(kFontPoints);
  setFont(face);
  GlobalTranslator().AddStringArray(kCaption, 1, 2);
  auto* grid = new QGridLayout(this);
  grid->setColumnStretch(1, 1);
  grid->setVerticalSpacing(2);
  // The English rows serve only to count the label pairs; the labels are made empty and
  // Retranslate fills them in the current language.
  const size_t count = HelpRows(LANGUAGE_ENGLISH).size();
  for (size_t i = 0; i < count; ++i) {
    auto* label = new QLabel;
    auto* text = new QLabel;
    text->setWordWrap(true);
    grid->addWidget(label, static_cast<int>(i), 0, Qt::AlignTop);
    grid->addWidget(text, static_cast<int>(i), 1, Qt::AlignTop);
    rows_.emplace_back(label, text);
  }
  // The empty row after the last one takes all the spare height, which keeps the help rows close
  // together at the top.
  grid->setRowStretch(static_cast<int>(count), 1);
  setFixedSize(kClientWidth, kClientHeight);
  Retranslate();
  TPLanguageDispatcher::Instance().Register(this);
}

// The dispatcher keeps plain pointers, so a form that did not leave would be called after its
// deletion.
THelpForm::~THelpForm() { TPLanguageDispatcher::Instance().Unregister(this); }

void THelpForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  CentreWindow(*this, nullptr);
}

// The labels are reused, not rebuilt. The loop ends at the shorter of the two lists, so a language
// with another number of rows than English cannot index past the labels.
void THelpForm::Retranslate() {
  setWindowTitle(QString::fromStdString(GlobalTranslator().Translate("THelpForm")));
  const auto rows = HelpRows(GlobalTranslator().CurrentLanguage());
  for (size_t i = 0; i < rows.size() && i < rows_.size(); ++i) {
    rows_[i].first->setText(QString::fromStdString(rows[i].first));
    rows_[i].second->setText(QString::fromStdString(rows[i].second));
  }
}

}  // namespace Morvane::Forms
