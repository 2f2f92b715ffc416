// The selection dialog: left only through OK (Escape and closing refused), entry 0 on show,
// its size and flags, and the caller's caption, question and entries.
#include "Morvane/Forms/TSelectForm.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "Morvane/Forms/TPQtApplication.h"

namespace Morvane::Forms {
namespace {

class SelectForm : public ::testing::Test {
 protected:
  int argc_ = 1;
  char name_[8] = "test";
  char* argv_[2] = {name_, nullptr};
  TPQtApplication application_{argc_, argv_};
};

// While the form runs modally: entry 0 is selected, Escape and close leave it open, the down
// key picks entry 1, OK ends it. OK is pressed in every case, so the loop always ends.
TEST_F(SelectForm, LeftOnlyThroughOk) {
  TSelectForm form;
  form.ComboBox->addItems({"first", "second", "third"});
  form.ComboBox->setCurrentIndex(2);
  int shownIndex = -1;
  bool openAfterEscape = false;
  bool openAfterClose = false;
  bool closeAnswer = true;
  QTimer::singleShot(0, &form, [&] {
    shownIndex = form.ComboBox->currentIndex();
    QTest::keyClick(&form, Qt::Key_Escape);
    openAfterEscape = form.isVisible();
    closeAnswer = form.close();
    openAfterClose = form.isVisible();
    QTest::keyClick(form.ComboBox, Qt::Key_Down);
    QTest::mouseClick(form.Button1, Qt::LeftButton);
  });
  EXPECT_FALSE(form.ChoiceMade());
  EXPECT_EQ(form.exec(), QDialog::Accepted);
  EXPECT_EQ(shownIndex, 0);
  EXPECT_TRUE(openAfterEscape);
  EXPECT_FALSE(closeAnswer);
  EXPECT_TRUE(openAfterClose);
  EXPECT_TRUE(form.ChoiceMade());
  EXPECT_EQ(form.ComboBox->currentIndex(), 1);
  EXPECT_FALSE(form.isVisible());
}

TEST_F(SelectForm, SizeFlagsAndTheCallersTexts) {
  QWidget owner;
  owner.resize(800, 600);
  owner.show();
  std::string caption;
  std::string question;
  std::vector<std::string> entries;
  bool onTop = false;
  bool noCloseButton = false;
  QSize size;
  bool editable = true;
  QTimer::singleShot(0, &owner, [&] {
    auto* form = dynamic_cast<TSelectForm*>(QApplication::activeModalWidget());
    if (form == nullptr) return;  // the result check below fails
    caption = form->windowTitle().toStdString();
    question = form->Label->text().toStdString();
    for (int i = 0; i < form->ComboBox->count(); ++i) entries.push_back(form->ComboBox->itemText(i).toStdString());
    onTop = form->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
    noCloseButton = !form->windowFlags().testFlag(Qt::WindowCloseButtonHint);
    size = form->size();
    editable = form->ComboBox->isEditable();
    form->ComboBox->setCurrentIndex(2);
    QTest::mouseClick(form->Button1, Qt::LeftButton);
  });
  EXPECT_EQ(SelectEntry(&owner, "Pick", "Which group?", {"a", "b", "c"}), 2);
  EXPECT_EQ(caption, "Pick");
  EXPECT_EQ(question, "Which group?");
  EXPECT_EQ(entries, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(onTop);
  EXPECT_TRUE(noCloseButton);
  EXPECT_EQ(size, QSize(440, 89));
  EXPECT_FALSE(editable);
  EXPECT_EQ(SelectEntry(&owner, "Pick", "Nothing", {}), -1) << "no entries, no dialog";
  TSelectForm fresh;
  EXPECT_EQ(fresh.windowTitle().toStdString(), "Select");
  EXPECT_EQ(fresh.Label->text().toStdString(), "Select");
  EXPECT_EQ(fresh.Button1->text().toStdString(), "OK");
}

}  // namespace
}  // namespace Morvane::Forms
