// Event-loop gaps while the window converts: the program's own run (its main function, the Qt
// window on the offscreen platform, the automatic start of a command line) with a zero timer
// that notes every pass of the event loop. Prints the gaps between passes (p50, p99, max) and
// the conversion's time. Figures are reported, never asserted.
//   gui_conversion_bench SOURCE -d DEST [program options...]
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "BenchStatistics.h"
#include "Morvane/ConverterTable.h"
#include "Morvane/Forms/TPQtProgramShell.h"
#include "Morvane/ProgramMain.h"

namespace {

using Clock = std::chrono::steady_clock;

// The window's run with the event loop's passes noted.
class GapShell : public Morvane::Forms::TPQtProgramShell {
 public:
  int Run(const std::vector<std::string>& arguments, const Morvane::TPConverterTable& table,
          Morvane::TPConsoleFront& console) override {
    std::vector<Clock::time_point> passes;
    passes.reserve(1 << 20);
    QTimer pass;
    pass.setInterval(0);
    QObject::connect(&pass, &QTimer::timeout, [&passes] { passes.push_back(Clock::now()); });
    pass.start();
    const Clock::time_point began = Clock::now();
    const int code = TPQtProgramShell::Run(arguments, table, console);
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    pass.stop();
    std::vector<double> gaps;
    for (size_t n = 1; n < passes.size(); ++n) {
      gaps.push_back(std::chrono::duration<double, std::milli>(passes[n] - passes[n - 1]).count());
    }
    std::printf("exit %d, run %.2f s, event-loop passes %zu\n", code, seconds, passes.size());
    std::printf("event-loop gaps: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", BenchSupport::Percentile(gaps, 0.5),
                BenchSupport::Percentile(gaps, 0.99), BenchSupport::Percentile(gaps, 1.0));
    return code;
  }
};

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  GapShell shell;
  return Morvane::ProgramMain(argc, argv, Morvane::BuiltConverterTable(), &shell);
}
