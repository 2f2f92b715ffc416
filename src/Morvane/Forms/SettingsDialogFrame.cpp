// What the export settings dialogs share.
#include "Morvane/Forms/SettingsDialogFrame.h"

#include <QLayout>
#include <QPushButton>

#include "Common/Runtime/TPStringTranslator.h"

namespace Morvane::Forms {

namespace {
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
  GlobalTranslator().AddStringArray(texts, static_cast<int>(cells) / kColumns, kColumns - 1);
}

TPSettingsDialog::~TPSettingsDialog() { TPLanguageDispatcher::Instance().Unregister(this); }

void TPSettingsDialog::Start() {
  BuildControls();
  FormCreate();
  Retranslate();
  TPLanguageDispatcher::Instance().Register(this);
}

void TPSettingsDialog::ConnectButtons(QPushButton* ok, QPushButton* abort, std::function<void()> write) {
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, [this, write = std::move(write)] {
    write();
    accept();
  });
  connect(abort, &QPushButton::clicked, this, &QDialog::reject);
}

void TPSettingsDialog::FixSize(QSize designed) {
  if (QLayout* frame = layout()) {
    frame->activate();
    designed = designed.expandedTo(frame->sizeHint());
  }
  setFixedSize(designed);
}

QString DialogText(const char* key) { return QString::fromStdString(GlobalTranslator().Translate(key)); }

}  // namespace Morvane::Forms
