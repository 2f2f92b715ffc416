#pragma once
// The application object. Qt's loop is not exception-safe, so what an event handler or slot
// throws stops in `notify`: it is reported (the log's Emergency entry) and handed to the fault
// handler, by default an error box with its text; a command-line run ends with exit code 3
// through its own handler. GUI thread only.
#include <QApplication>
#include <functional>
#include <string>

namespace Morvane::Forms {

class TPQtApplication : public QApplication {
 public:
  TPQtApplication(int& argc, char** argv);

  bool notify(QObject* receiver, QEvent* event) override;

  // `what`: the exception's text, empty when it is no std::exception.
  using TPFaultHandler = std::function<void(const std::string& what)>;
  void SetFaultHandler(TPFaultHandler handler) { faultHandler_ = std::move(handler); }

 private:
  TPFaultHandler faultHandler_;
};

}  // namespace Morvane::Forms
