#pragma once
// Helpers of the text-export settings dialog tests: a settings node built from attributes, its
// serialised form, and user input through mouse and key events.
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <map>
#include <memory>
#include <string>

#include "Common/Runtime/TPStringTranslator.h"
#include "Common/Xml/TPXMLConfig.h"
#include "Common/Xml/TPXMLNode.h"
#include "Morvane/Forms/TPLanguageDispatcher.h"
#include "Morvane/Forms/TPQtApplication.h"
#include "Morvane/MorvaneMessages.h"

namespace AsciiSettingsTest {

// Attributes keyed "Parameter/Mode"; the key "FileType" is the child value.
using Attributes = std::map<std::string, std::string>;

// A document holding Converter/ASCII with the given attributes.
struct SettingsDocument {
  explicit SettingsDocument(const Attributes& attributes = {}) {
    node = document.GetNode(nullptr, "Converter/ASCII", true);
    for (const auto& [key, value] : attributes) {
      const size_t slash = key.find('/');
      if (slash == std::string::npos) {
        node->SetValue(key.c_str(), value);
        continue;
      }
      node->GetChild(key.substr(0, slash).c_str(), true)->InternalSetAttribute(key.substr(slash + 1).c_str(), value,
                                                                                false);
    }
  }
  std::string Attribute(const std::string& key) {
    const size_t slash = key.find('/');
    if (slash == std::string::npos) {
      Common::TPXMLNode* child = node->GetChild(key.c_str());
      return child ? child->GetMyValue() : "<missing>";
    }
    Common::TPXMLNode* child = node->GetChild(key.substr(0, slash).c_str());
    std::string value = "<missing>";
    if (child) child->GetAttribute(key.substr(slash + 1).c_str(), value);
    return value;
  }
  Common::TPXMLConfig document{{}};
  Common::TPXMLNode* node = nullptr;
};

// The node's name, value, attributes and children, recursively, every byte kept.
inline std::string Dump(Common::TPXMLNode* node) {
  std::string text = "<" + node->GetMyName() + " value=[" + node->GetMyValue() + "]";
  const int32_t count = node->InternalGetAttributeCount(false);
  for (int32_t i = 0; i < count; ++i) {
    text += " " + node->InternalGetAttributeName(i, false) + "=[" + node->InternalGetAttributeValue(i, false) + "]";
  }
  text += ">";
  for (Common::TPXMLNode* child = node->InternalGetFirstChild(false); child != nullptr;
       child = node->InternalGetNextChild(child, false)) {
    text += Dump(child);
  }
  return text + "</>";
}

// A click on a button where the user clicks: the indicator of a check or radio box, else the middle.
inline void Click(QAbstractButton* button) {
  QPoint point = button->rect().center();
  if (qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button)) {
    QStyleOptionButton option;
    option.initFrom(button);
    const auto element = qobject_cast<QCheckBox*>(button) ? QStyle::SE_CheckBoxIndicator : QStyle::SE_RadioButtonIndicator;
    point = button->style()->subElementRect(element, &option, button).center();
  }
  QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, point);
}

// Moves a list's selection to `index` with the arrow keys.
inline void Choose(QComboBox* list, int index) {
  for (int step = 0; step < list->count() && list->currentIndex() < index; ++step) QTest::keyClick(list, Qt::Key_Down);
  for (int step = 0; step < list->count() && list->currentIndex() > index; ++step) QTest::keyClick(list, Qt::Key_Up);
}

// Replaces the text of an edit by typing.
inline void Type(QWidget* edit, const QString& text) {
  QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(edit, Qt::Key_Backspace);
  for (const QChar c : text) {
    if (c.unicode() < 0x80) {
      QTest::keyClick(edit, c.toLatin1());
    } else {
      QTest::sendKeyEvent(QTest::Click, edit, static_cast<Qt::Key>(c.toUpper().unicode()), QString(c), Qt::NoModifier);
    }
  }
}

// Opens a page by clicking its tab.
inline void OpenPage(QTabWidget* pages, int index) {
  QTest::mouseClick(pages->tabBar(), Qt::LeftButton, Qt::NoModifier,
                    pages->tabBar()->tabRect(pages->tabBar()->count() > index ? index : 0).center());
}

// The application of a test, with the catalogue in English (number texts are C from the main).
class GuiApplication {
 public:
  GuiApplication() : application_(std::make_unique<Morvane::Forms::TPQtApplication>(argc_, argv_)) {
    Morvane::RegisterMorvaneMessages();
    Morvane::Forms::TPLanguageDispatcher::Instance().SetLanguage(LANGUAGE_ENGLISH);
  }
  ~GuiApplication() { Morvane::Forms::TPLanguageDispatcher::Instance().SetLanguage(LANGUAGE_ENGLISH); }

 private:
  int argc_ = 1;
  char name_[8] = "test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<Morvane::Forms::TPQtApplication> application_;
};

}  // namespace AsciiSettingsTest
