// Where the windows open when no window manager reports a frame (the offscreen platform without
// frame margins, as Xvfb without a window manager): the help form on the screen's centre; the
// selection, ring-range and settings dialogs and the message boxes on the main form's, wherever
// the main form stands, but on the screen; a box without a main form on the screen's.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTimer>
#include <fstream>
#include <functional>
#include <memory>

#include "Common/Runtime/MessageBoxes.h"
#include "Common/Runtime/TPStringTranslator.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/Forms/SettingsDialogs.h"
#include "Morvane/Forms/TForm1.h"
#include "Morvane/Forms/THelpForm.h"
#include "Morvane/Forms/TPLanguageDispatcher.h"
#include "Morvane/Forms/TPQtApplication.h"
#include "Morvane/Forms/TPQtGuiBridge.h"
#include "Morvane/Forms/TPRingDataTimeRangeDialog.h"
#include "Morvane/Forms/TSelectForm.h"
#include "Morvane/MorvaneMessages.h"
#include "Morvane/ProgramConfig.h"
#include "support/TempDir.h"

namespace Morvane::Forms {
namespace {

class NoDialogs : public TPFileDialogs {
 public:
  std::vector<std::string> OpenSources(QWidget*, const std::string&) override { return {}; }
  std::string SaveDestination(QWidget*, const std::string&, const std::string&, const std::string&) override {
    return {};
  }
};

// What a modal window showed: its frame and its owner's window (null: none).
struct SPShown {
  bool shown = false;
  QRect frame;
  QWidget* owner = nullptr;
};

// How far `frame`'s centre lies from `centre`, as text for the expectations.
std::string Offset(const QRect& frame, const QPoint& centre) {
  const QPoint offset = frame.center() - centre;
  return std::to_string(offset.x()) + "," + std::to_string(offset.y());
}

class WindowPlacement : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string config = dir_.Path("offscreen.json");
    std::ofstream(config) << R"({"windowFrameMargins": false, "screens": [{"name": "OffscreenScreen", "x": 0, )"
                             R"("y": 0, "width": 1280, "height": 1024, "logicalDpi": 96, "logicalBaseDpi": 96, )"
                             R"("dpr": 1}]})";
    platform_ = "offscreen:configfile=" + config;
    argv_[2] = platform_.data();
    application_ = std::make_unique<TPQtApplication>(argc_, argv_);
    bridge_ = std::make_unique<TPQtGuiBridge>();
    RegisterMorvaneMessages();
    TPLanguageDispatcher::Instance().SetLanguage(LANGUAGE_ENGLISH);
    table_ = BuiltConverterTable();
    table_.tdmAvailable = [] { return true; };
    form_ = std::make_unique<TForm1>(table_, dialogs_);
    form_->SetSettingsDialogFactory(MakeSettingsDialogFactory());
    form_->show();
    // Away from the screen's centre, so that a window centred there is not centred on the form.
    form_->move(40, 30);
    QCoreApplication::processEvents();
    config_.Load(dir_.Path("Morvane.xml"), TPCommandLine{}, false, form_->State(), table_);
    SetCurrentProgramConfig(&config_);
  }
  void TearDown() override {
    SetCurrentProgramConfig(nullptr);
    form_.reset();
    bridge_.reset();
    application_.reset();
  }

  // Runs `show`, which opens a modal window, and records that window once it shows; `close`
  // then ends it.
  SPShown ShownBy(const std::function<void()>& show, const std::function<void(QWidget*)>& close) {
    SPShown shown;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (modal == nullptr || !modal->isVisible() || shown.shown) return;
      shown.shown = true;
      shown.frame = modal->frameGeometry();
      shown.owner = modal->parentWidget() != nullptr ? modal->parentWidget()->window() : nullptr;
      close(modal);
    });
    poll.start(5);
    show();
    poll.stop();
    return shown;
  }
  static void Reject(QWidget* modal) { static_cast<QDialog*>(modal)->reject(); }
  QPoint ScreenCentre() const { return form_->screen()->availableGeometry().center(); }

  TestSupport::TempDir dir_;
  std::string platform_;
  int argc_ = 3;
  char name_[8] = "test";
  char option_[10] = "-platform";
  char* argv_[4] = {name_, option_, nullptr, nullptr};
  std::unique_ptr<TPQtApplication> application_;
  std::unique_ptr<TPQtGuiBridge> bridge_;
  TPConverterTable table_;
  NoDialogs dialogs_;
  std::unique_ptr<TForm1> form_;
  TPProgramConfig config_;
};

TEST_F(WindowPlacement, DialogsAndBoxesOpenCentredOnTheMainForm) {
  struct Row {
    const char* what;
    QRadioButton* format;  // checked first; null: none
    std::function<void()> show;
    std::function<void(QWidget*)> close;
  };
  TForm1& form = *form_;
  const Row rows[] = {
      {"the selection dialog", nullptr, [&] { form.PickStorageGroup({"one", "two"}); },
       [](QWidget* modal) { dynamic_cast<TSelectForm*>(modal)->Button1->click(); }},
      {"the ring-range dialog", nullptr,
       [&] {
         TPUTCTime from = TPUTCTime::FromParts(2024, 3, 1, 0, 0, 0, 0, 0, 0, true);
         TPUTCTime to = TPUTCTime::FromParts(2024, 3, 2, 0, 0, 0, 0, 0, 0, true);
         bool changed = false;
         form.AskRingRange(from, to, changed);
       },
       [](QWidget* modal) { dynamic_cast<TPRingDataTimeRangeDialog*>(modal)->OkButton->click(); }},
      {"the DIAdem dialog", form.RadioButtonTDM, [&] { form.ButtonASCIISettingsClick(); }, Reject},
      {"the WAVE dialog", form.RadioButtonWAVE, [&] { form.ButtonASCIISettingsClick(); }, Reject},
      {"the ASCII dialog", form.RadioButtonCSV, [&] { form.ButtonASCIISettingsClick(); }, Reject},
      {"an error box", nullptr, [] { ShowErrorMessage("Placed"); },
       [](QWidget* modal) { dynamic_cast<QMessageBox*>(modal)->done(QMessageBox::Ok); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.format != nullptr) {
      row.format->click();
      ASSERT_TRUE(row.format->isChecked());
    }
    const SPShown shown = ShownBy(row.show, row.close);
    ASSERT_TRUE(shown.shown);
    EXPECT_EQ(shown.owner, form_.get());
    EXPECT_EQ(Offset(shown.frame, form.frameGeometry().center()), "0,0")
        << "frame " << shown.frame.x() << "," << shown.frame.y() << " " << shown.frame.width() << "x"
        << shown.frame.height();
  }
}

// A main form in the screen's corner: the WAVE dialog, taller than the form, stays on the screen,
// centred across the form.
TEST_F(WindowPlacement, ADialogCentredOnTheMainFormStaysOnTheScreen) {
  form_->move(0, 0);
  QCoreApplication::processEvents();
  form_->RadioButtonWAVE->click();
  const SPShown shown = ShownBy([&] { form_->ButtonASCIISettingsClick(); }, Reject);
  ASSERT_TRUE(shown.shown);
  ASSERT_GT(shown.frame.height(), form_->frameGeometry().height());
  EXPECT_EQ(shown.frame.top(), 0);
  EXPECT_EQ(shown.frame.center().x(), form_->frameGeometry().center().x());
}

TEST_F(WindowPlacement, TheHelpFormAndABoxWithoutMainFormOpenCentredOnTheScreen) {
  const SPShown help = ShownBy(
      [] {
        THelpForm form;
        form.exec();
      },
      Reject);
  ASSERT_TRUE(help.shown);
  EXPECT_EQ(help.owner, nullptr);
  EXPECT_EQ(Offset(help.frame, ScreenCentre()), "0,0") << "with the main form elsewhere on the screen";

  const QPoint screen = ScreenCentre();
  form_.reset();
  const SPShown box = ShownBy([] { ShowErrorMessage("Placed"); },
                              [](QWidget* modal) { dynamic_cast<QMessageBox*>(modal)->done(QMessageBox::Ok); });
  ASSERT_TRUE(box.shown);
  EXPECT_EQ(box.owner, nullptr);
  EXPECT_EQ(Offset(box.frame, screen), "0,0");
}

}  // namespace
}  // namespace Morvane::Forms
