// What the export settings dialogs share.
#include "Morvane/Forms/SettingsDialogFrame.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QLayout>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <algorithm>

#include "Common/Runtime/TPStringTranslator.h"
#include "Morvane/Forms/WindowPlacement.h"

namespace Morvane::Forms {

namespace {
// Carries the construction, closing and sizing steps common to the settings dialogs. The
// constructor sets up the window and registers the texts; a derived constructor then calls Start,
// which runs the derived class's own steps. FixSize and FitListToItems are meant for its
// Retranslate, once the captions are set.
constexpr int kFontPoints = 8;
constexpr int kColumns = 3;  // key, English, German
}  // namespace

TPSettingsDialog::TPSettingsDialog(QWidget* owner, const char* name, const char* const* texts, size_t cells)
    : QDialog(owner) {
  setObjectName(name);
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setModal(true);
  QFont face = font();
  face.setPointSize(kFontPoints);
  setFont(face);
  // The flat array is cut into rows of three: 18 strings give 6 rows with 2 languages each.
  GlobalTranslator().AddStringArray(texts, static_cast<int>(cells) / kColumns, kColumns - 1);
}

// The dispatcher holds the form by pointer, so it must forget the form before the object is gone.
TPSettingsDialog::~TPSettingsDialog() { TPLanguageDispatcher::Instance().Unregister(this); }

void TPSettingsDialog::Start() {
  BuildControls();
  FormCreate();
  Retranslate();
  // Registering last keeps a language switch from reaching a form whose controls do not exist yet.
  TPLanguageDispatcher::Instance().Register(this);
}

void TPSettingsDialog::ConnectButtons(QPushButton* ok, QPushButton* abort, std::function<void()> write) {
  ok->setDefault(true);
  // The writer runs first, so whoever waits in exec() finds the node already updated when it
  // returns.
  connect(ok, &QPushButton::clicked, this, [this, write = std::move(write)] {
    write();
    accept();
  });
  connect(abort, &QPushButton::clicked, this, &QDialog::reject);
}

void TPSettingsDialog::FixSize(QSize designed) {
  if (QLayout* frame = layout()) {
    // Inner layouts first (children before their parents): a changed caption inside a group
    // reaches the group's hint only when the group's own layout has run.
    const QList<QWidget*> inner = findChildren<QWidget*>();
    for (auto widget = inner.rbegin(); widget != inner.rend(); ++widget) {
      if (QLayout* own = (*widget)->layout()) own->activate();
    }
    frame->activate();
    designed = designed.expandedTo(frame->sizeHint());
  }
  setFixedSize(designed);
}

void TPSettingsDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  CentreOnOwner(*this);
}

void FitListToItems(QComboBox* list, const std::function<QString(int item, int language)>& text) {
  const QFontMetrics metrics = list->fontMetrics();
  int widest = 0;
  for (int item = 0; item < list->count(); ++item) {
    for (const int language : {LANGUAGE_ENGLISH, LANGUAGE_GERMAN})
      widest = std::max(widest, metrics.horizontalAdvance(text(item, language)));
  }
  QStyleOptionComboBox option;
  option.initFrom(list);
  option.editable = list->isEditable();
  option.frame = list->hasFrame();
  const QSize content(widest, metrics.height());
  // The style adds its frame and arrow to the bare text width, so the result fits the whole
  // control.
  list->setMinimumWidth(list->style()->sizeFromContents(QStyle::CT_ComboBox, &option, content, list).width());
}

QString DialogText(const char* key) { return QString::fromStdString(GlobalTranslator().Translate(key)); }

}  // namespace Morvane::Forms
