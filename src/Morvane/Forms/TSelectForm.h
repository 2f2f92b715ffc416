#pragma once
// A modal choice of one entry of a list that cannot be left without a choice: Escape and the
// window's close are refused until OK was pressed. Caption and question "Select"; the caller
// replaces them and fills the list. 440 x 89, on top, without border icons, centred on its
// owner. GUI thread only.
#include <QDialog>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;

namespace Morvane::Forms {

class TSelectForm : public QDialog {
 public:
  static constexpr int kClientWidth = 440;
  static constexpr int kClientHeight = 89;

  explicit TSelectForm(QWidget* owner = nullptr);

  // Escape (and every other way out but OK) is refused until OK was pressed.
  void reject() override;
  bool ChoiceMade() const { return choiceMade_; }

  QLabel* Label;
  QComboBox* ComboBox;
  QPushButton* Button1;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void Button1Click();
  bool choiceMade_ = false;
};

// Shows a TSelectForm owned by `owner` with `caption`, `question` and `entries` modally; the
// chosen index (-1 without entries).
int SelectEntry(QWidget* owner, const std::string& caption, const std::string& question,
                const std::vector<std::string>& entries);

}  // namespace Morvane::Forms
