// One pump of the main thread (its mailbox, then the GUI's events): without a GUI bridge and
// with the Qt bridge on the offscreen platform, idle and with one queued thread message.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdlib>
#include <memory>

#include "Common/Runtime/WaitProcessingMessages.h"
#include "Morvane/Forms/TPQtApplication.h"
#include "Morvane/Forms/TPQtGuiBridge.h"
#include "Platform/Mailbox.h"
#include "Platform/OsThread.h"

namespace {

constexpr uint32_t kIdleMessage = 0x7001;  // handled by nobody: draining drops it

// The application object for the whole program (made once, offscreen).
Morvane::Forms::TPQtApplication& Application() {
  static int argc = 1;
  static char name[] = "gui_pump_bench";
  static char* argv[] = {name, nullptr};
  static auto* application = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new Morvane::Forms::TPQtApplication(argc, argv);
  }();
  return *application;
}

void PumpWithoutBridge(benchmark::State& state) {
  for (auto _ : state) ProcessMainThreadMessages();
}
BENCHMARK(PumpWithoutBridge);

void PumpWithQtBridge(benchmark::State& state) {
  Application();
  Morvane::Forms::TPQtGuiBridge bridge;
  for (auto _ : state) ProcessMainThreadMessages();
}
BENCHMARK(PumpWithQtBridge);

void PumpWithQtBridgeAndAMessage(benchmark::State& state) {
  Application();
  Morvane::Forms::TPQtGuiBridge bridge;
  for (auto _ : state) {
    PostThreadMessage(MainThreadId(), {kIdleMessage, 0, 0});
    ProcessMainThreadMessages();
  }
}
BENCHMARK(PumpWithQtBridgeAndAMessage);

}  // namespace
