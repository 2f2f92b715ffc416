#pragma once
// The log window's view on Qt: a read-only text in a hidden top-level window "Messages" of its
// own (a child window of `parent` when one is given). Made, used and deleted on the GUI thread;
// deleting it removes the window.
#include <memory>
#include <string>

#include "Platform/GuiBridge.h"

class QPlainTextEdit;
class QWidget;

namespace Morvane::Forms {

class TPQtLogView : public TPLogView {
 public:
  // `parent`: a QWidget of this program, or null.
  explicit TPQtLogView(TPWindowHandle parent);
  ~TPQtLogView() override;

  void BeginUpdate() override;
  void EndUpdate() override;
  size_t LineCount() const override;
  void Clear() override;
  void DeleteLastLines(size_t count) override;
  void AppendLine(const std::string& line) override;
  void InsertFirstLine(const std::string& line) override;

  QWidget* Window() const { return window_.get(); }
  // The lines as shown, top first.
  std::string Text() const;

 private:
  std::unique_ptr<QWidget> window_;
  QPlainTextEdit* text_;  // owned by window_
  bool empty_ = true;     // a document always holds one block; this tells "no line" from ""
  int updates_ = 0;
};

}  // namespace Morvane::Forms
