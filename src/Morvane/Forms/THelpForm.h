#pragma once
// The help of the command line (-h): the driver's 16 rows as labels, in the language of the
// dispatcher, in a dialog on top, 566 x 432, centred on the screen. GUI thread only.
#include <QDialog>
#include <vector>

#include "Morvane/Forms/TPLanguageDispatcher.h"

class QLabel;

namespace Morvane::Forms {

class THelpForm : public QDialog, public TPTranslatedForm {
 public:
  static constexpr int kClientWidth = 566;
  static constexpr int kClientHeight = 432;

  explicit THelpForm(QWidget* parent = nullptr);
  ~THelpForm() override;

  void Retranslate() override;
  // Column 0: the option's label (empty for the headings); column 1: its text.
  const std::vector<std::pair<QLabel*, QLabel*>>& Rows() const { return rows_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  std::vector<std::pair<QLabel*, QLabel*>> rows_;
};

}  // namespace Morvane::Forms
