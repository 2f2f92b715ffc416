#pragma once
// Helpers of the export settings dialog tests: the application, a settings document without
// file, a node's bytes, input events, and the fit of every visible control.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QDialog>
#include <QFontInfo>
#include <QLayout>
#include <QGroupBox>
#include <QLabel>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QTreeWidget>
#include <initializer_list>
#include <memory>
#include <string>

#include "Common/Runtime/TPStringTranslator.h"
#include "Common/Streams/TPMemoryStream.h"
#include "Common/Xml/TPXMLConfig.h"
#include "Common/Xml/TPXMLNode.h"
#include "Morvane/Forms/TPLanguageDispatcher.h"
#include "Morvane/Forms/TPQtApplication.h"
#include "Morvane/MorvaneMessages.h"
#include "support/XMLTestSupport.h"

namespace SettingsDialogTest {

using Morvane::Forms::TPLanguageDispatcher;

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    application_ = std::make_unique<Morvane::Forms::TPQtApplication>(argc_, argv_);
    Morvane::RegisterMorvaneMessages();
    TPLanguageDispatcher::Instance().SetLanguage(LANGUAGE_ENGLISH);
    ownerHeld_ = std::make_unique<QWidget>();
  }
  void TearDown() override {
    TPLanguageDispatcher::Instance().SetLanguage(LANGUAGE_ENGLISH);
    ownerHeld_.reset();
    application_.reset();
  }
  // The dialogs' owner.
  QWidget& Owner() { return *ownerHeld_; }

  int argc_ = 1;
  char name_[8] = "test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<Morvane::Forms::TPQtApplication> application_;
  std::unique_ptr<QWidget> ownerHeld_;
};

// The subtree of `node` as the store writes it.
inline std::string NodeBytes(Common::TPXMLConfig& config, Common::TPXMLNode* node) {
  Common::TPMemoryStream stream;
  EXPECT_TRUE(config.InternalStoreToStream(node, &stream, false, false));
  return TestSupport::ContentOf(stream);
}

inline std::string Attribute(Common::TPXMLNode* node, const char* name) {
  std::string value = "<absent>";
  if (node != nullptr) node->GetAttribute(name, value);
  return value;
}

inline void Click(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton); }

// Types `text` into a spin box in place of its value.
inline void TypeInto(QSpinBox* spin, const std::string& text) {
  spin->setFocus();
  QTest::keyClick(spin, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(spin, Qt::Key_Delete);
  QTest::keyClicks(spin, QString::fromStdString(text));
}

// Moves a drop-down list's selection by `steps` arrow keys (negative: up).
inline void StepList(QComboBox* box, int steps) {
  box->setFocus();
  for (int step = 0; step < std::abs(steps); ++step) QTest::keyClick(box, steps > 0 ? Qt::Key_Down : Qt::Key_Up);
}

// The lists allow only their items.
inline void ExpectListsWithoutFreeText(QDialog& dialog) {
  for (QComboBox* list : dialog.findChildren<QComboBox*>()) EXPECT_FALSE(list->isEditable()) << list->objectName().toStdString();
}

// Every visible control gets at least its size hint and lies inside the dialog, in DejaVu Sans.
inline void ExpectNothingClipped(QDialog& dialog, const std::string& trace) {
  SCOPED_TRACE(trace);
  QCoreApplication::processEvents();
  EXPECT_EQ(QFontInfo(dialog.font()).family().toStdString(), "DejaVu Sans");
  int checked = 0;
  for (QWidget* widget : dialog.findChildren<QWidget*>()) {
    // Named controls only: the parts inside a spin box or a list are theirs to place.
    if (!widget->isVisibleTo(&dialog) || widget->objectName().isEmpty() || widget->objectName().startsWith("qt_"))
      continue;
    SCOPED_TRACE(widget->objectName().toStdString());
    const QSize hint = widget->sizeHint();
    EXPECT_GE(widget->width(), hint.width());
    EXPECT_GE(widget->height(), hint.height());
    const QRect inDialog(widget->mapTo(&dialog, QPoint(0, 0)), widget->size());
    EXPECT_TRUE(dialog.rect().contains(inDialog));
    ++checked;
  }
  EXPECT_GT(checked, 3);
}

// Every item of `list`, chosen in turn, is painted whole: its text with the label's inset of a
// pixel each side fits the field the style leaves beside the arrow.
inline void ExpectEveryItemWhole(QComboBox& list) {
  const int chosen = list.currentIndex();
  for (int item = 0; item < list.count(); ++item) {
    list.setCurrentIndex(item);
    QCoreApplication::processEvents();
    QStyleOptionComboBox option;
    option.initFrom(&list);
    option.editable = list.isEditable();
    option.frame = list.hasFrame();
    option.currentText = list.currentText();
    const QRect field = list.style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, &list);
    const int text = list.fontMetrics().horizontalAdvance(list.currentText());
    EXPECT_GE(field.width(), text + 2) << list.currentText().toStdString() << " in a box " << list.width() << " wide";
  }
  list.setCurrentIndex(chosen);
}

// `dialog`, made and shown in `made`: every item of each of `lists` is whole and nothing is
// clipped, as opened and after each switch of the language.
inline void ExpectListsWholeInBothLanguages(QDialog& dialog, int made, std::initializer_list<QComboBox*> lists) {
  const int other = made == LANGUAGE_ENGLISH ? LANGUAGE_GERMAN : LANGUAGE_ENGLISH;
  for (const int shown : {0, other, made}) {
    SCOPED_TRACE(shown == 0 ? "as opened" : "switched to " + std::to_string(shown));
    if (shown != 0) TPLanguageDispatcher::Instance().SetLanguage(shown);
    for (QComboBox* list : lists) {
      SCOPED_TRACE(list->objectName().toStdString());
      ExpectEveryItemWhole(*list);
    }
    ExpectNothingClipped(dialog, "the controls");
  }
}

// Fixed size (the designed one or the layout's), modal, centred on the owner once shown.
inline void ExpectFixedModalCentred(QDialog& dialog, QWidget& owner, QSize designed) {
  EXPECT_TRUE(dialog.isModal());
  EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize()) << "not resizable";
  EXPECT_GE(dialog.width(), designed.width());
  EXPECT_GE(dialog.height(), designed.height());
  EXPECT_EQ(dialog.size(), designed.expandedTo(dialog.layout()->sizeHint())) << "the client size or what the layout asks";
  EXPECT_EQ(dialog.parentWidget(), &owner);
  const QPoint offset = dialog.frameGeometry().center() - owner.frameGeometry().center();
  EXPECT_LE(offset.manhattanLength(), 4) << offset.x() << "," << offset.y();
}

}  // namespace SettingsDialogTest
