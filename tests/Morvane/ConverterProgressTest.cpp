// Progress of a run: the shares of the sources, the label, the guards against zero counts, the
// free calls outside a run, and the bytes the console front writes on a pipe and on a terminal.
#include "Morvane/ConverterProgress.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "Common/Runtime/TPStringTranslator.h"
#include "Morvane/ConversionFront.h"
#include "Morvane/ConverterLoop.h"
#include "ScriptedFront.h"

namespace Morvane {
namespace {

using FrontTest::Shown;

class RecordingFront : public TPConversionFront {
 public:
  void SetProgress(int position, const std::string& label) override { shown.push_back({position, label}); }
  void Raise() override { ++raises; }
  void Pump() override { ++pumps; }
  int PickStorageGroup(const std::vector<std::string>&) override { return -1; }
  bool AskRingRange(TPUTCTime&, TPUTCTime&, bool&) override { return false; }
  bool AskSaveName(const std::string&, const std::string&, std::string&) override { return false; }

  std::vector<Shown> shown;
  int raises = 0;
  int pumps = 0;
};

// With four sources each share is 25 points, so source n starts at 25 * n, and an index one past
// the last gives 100 with the label "-".
TEST(ConverterProgress, SharesTheBarAmongTheSources) {
  const std::vector<std::string> sources = {"s0", "s1", "s2", "s3"};
  RecordingFront front;
  TPConverterProgress progress(sources, &front);
  progress.SetCurrentFile(0, 0, "");
  progress.SetCurrentFile(1, 0, "");
  progress.SetCurrentFile(2, 0, "");
  // Half of the third source's share: 50 + 25 * 500 / 1000 is 62.5, cut to 62. The next call comes
  // to 62.525 and so to the same 62.
  progress.UpdateProgress(500, 1000);
  progress.UpdateProgress(501, 1000);  // the same position: nothing shown, still pumped
  progress.UpdateProgress(1000, 1000);
  // The bar already stands at 75 from the finished third source; the changed label alone makes it
  // show again.
  progress.SetCurrentFile(3, 3, ", Analyse");
  progress.SetCurrentFile(4, 0, "");
  const std::vector<Shown> expected = {{0, "s0"}, {25, "s1"}, {50, "s2"}, {62, "s2"},
                                       {75, "s2"}, {75, "s3, Part 3, Analyse"}, {100, "-"}};
  EXPECT_EQ(front.shown, expected);
  // All eight calls pump, while a raise comes only with the seven that show something.
  EXPECT_EQ(front.pumps, 8);
  EXPECT_EQ(front.raises, 7);
  EXPECT_EQ(progress.Position(), 100);
  EXPECT_EQ(progress.Label(), "-");
}

TEST(ConverterProgress, ZeroTotalsAndEmptyListsDivideByNothing) {
  const std::vector<std::string> one = {"s0", "s1"};
  RecordingFront front;
  TPConverterProgress progress(one, &front);
  progress.SetCurrentFile(1, 0, "");
  progress.UpdateProgress(7, 0);
  EXPECT_EQ(progress.Position(), 50);
  // 64-bit counts: half of a total beyond 32 bits.
  progress.UpdateProgress(uint64_t{1} << 40, uint64_t{1} << 41);
  EXPECT_EQ(progress.Position(), 75);

  const std::vector<std::string> none;
  RecordingFront idle;
  TPConverterProgress empty(none, &idle);
  empty.SetCurrentFile(0, 0, "x");
  empty.UpdateProgress(1, 2);
  EXPECT_TRUE(idle.shown.empty());
  EXPECT_EQ(idle.pumps, 2);
  EXPECT_EQ(empty.Label(), "-");
}

TEST(ConverterProgress, DirectFormAndTheFreeCalls) {
  const std::vector<std::string> sources = {"folder"};
  RecordingFront front;
  TPConverterProgress progress(sources, &front);
  progress.SetDirect(33, "folder/part.memexport");
  SetCurrentFile(0, 0, "");  // no run installed, no front: nothing happens
  SetCurrentProgress(&progress);
  // The free call reaches the installed progress. Its one source spans 0 to 100, so 1 of 2 gives
  // 50, counted from the source's start and not from the 33 set directly; the label of SetDirect
  // remains.
  UpdateProgress(1, 2);
  // The installed progress is a local object, so it has to be taken out before the test returns,
  // or later free calls would reach a dead object.
  SetCurrentProgress(nullptr);
  EXPECT_EQ(front.shown, (std::vector<Shown>{{33, "folder/part.memexport"}, {50, "folder/part.memexport"}}));
}

// Outside a run the free SetCurrentFile shows the source list's entry on the conversion front,
// raised and pumped.
TEST(ConverterProgress, TheFreeCurrentFileOutsideARunShowsOnTheFront) {
  SourceFileList = {"first.hds", "second.hds"};
  RecordingFront front;
  SetConversionFront(&front);
  SetCurrentFile(0, 0, "");
  SetCurrentFile(1, 2, ", Analyse");
  SetCurrentFile(2, 0, "");
  SetConversionFront(nullptr);
  SetCurrentFile(0, 0, "");
  SourceFileList.clear();
  EXPECT_EQ(front.shown,
            (std::vector<Shown>{{0, "first.hds"}, {50, "second.hds, Part 2, Analyse"}, {100, "-"}}));
  EXPECT_EQ(front.raises, 3);
  EXPECT_EQ(front.pumps, 3);
}

// The limit counts characters, not UTF-8 bytes, and includes the three dots: 9 leaves 6
// characters, three for each end, and 7 leaves 4, two for each end. A limit of 2 has room for two
// dots only.
TEST(ConverterProgress, ElidesInTheMiddle) {
  EXPECT_EQ(ElideMiddle("abcdefghij", 10), "abcdefghij");
  EXPECT_EQ(ElideMiddle("abcdefghij", 9), "abc...hij");
  EXPECT_EQ(ElideMiddle("äöüäöüäöüä", 7), "äö...üä");
  EXPECT_EQ(ElideMiddle("abcdef", 2), "..");
}

// Collects bytes until the expected number has come, the input ends or fails, or nothing arrives
// for 5 seconds. One read may bring more than expected, and the surplus is kept for the comparison
// to see.
std::string ReadAvailable(int fd, size_t expected) {
  std::string bytes;
  char buffer[256];
  while (bytes.size() < expected) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 5000) <= 0) break;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

// The move from 0 to 5 with an unchanged label tells the two outputs apart: a pipe gets no line
// for it, a terminal does. The fourth step changes only the label and is shown on both.
void ShowSteps(TPConsoleFront& front) {
  front.SetProgress(0, "a.dwk");
  front.SetProgress(5, "a.dwk");
  front.SetProgress(12, "a.dwk");
  front.SetProgress(12, "b-with-a-long-name.dwk");
  front.EchoLogLine("error line");
  front.Finish();
}

TEST(ConverterProgress, ConsoleLinesOnAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    TPConsoleFront front(fds[1], 20);
    EXPECT_FALSE(front.OnTerminal());
    ShowSteps(front);
  }
  // With no write end open the reader meets the end of the input, so asking for one byte more than
  // expected finds extra output without waiting for the poll to run out.
  close(fds[1]);
  const std::string expected = "0 % a.dwk\n12 % a.dwk\n12 % b-with-a-long-name.dwk\nerror line\n";
  EXPECT_EQ(ReadAvailable(fds[0], expected.size() + 1), expected);
  close(fds[0]);
}

// A reader that has gone: the first write fails (EPIPE), and nothing is written after it, also
// when the handle's number leads somewhere writable again.
TEST(ConverterProgress, ConsoleWritesNothingAfterAFailedWrite) {
  struct sigaction before {};
  struct sigaction ignore {};
  // By default SIGPIPE would end the test process at the first write; ignored, the write returns
  // EPIPE.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &before), 0);
  int gone[2];
  int live[2];
  ASSERT_EQ(pipe(gone), 0);
  ASSERT_EQ(pipe(live), 0);
  close(gone[0]);
  {
    TPConsoleFront front(gone[1], 20);
    front.SetProgress(0, "a.dwk");
    // The front's descriptor number now leads to the live pipe, so a further write would turn up
    // at live[0].
    ASSERT_EQ(dup2(live[1], gone[1]), gone[1]);
    ShowSteps(front);
  }
  close(gone[1]);
  close(live[1]);
  EXPECT_EQ(ReadAvailable(live[0], 1), "");
  close(live[0]);
  sigaction(SIGPIPE, &before, nullptr);
}

TEST(ConverterProgress, ConsoleLineOnATerminal) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios raw{};
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  // Raw mode switches off output processing, which could otherwise turn "\n" into "\r\n" before
  // the master reads it.
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
  std::string expected;
  {
    TPConsoleFront front(slave, 20);
    EXPECT_TRUE(front.OnTerminal());
    ShowSteps(front);
    // The whole line is elided to 19 characters, one less than the width of 20: the 27 of "12 %
    // b-with-a-long-name.dwk" become 8, three dots and 8. A log line first clears the progress
    // line, and the progress is then drawn again below it.
    expected = "\r0 % a.dwk\x1b[K\r5 % a.dwk\x1b[K\r12 % a.dwk\x1b[K\r12 % b-w...name.dwk\x1b[K"
               "\r\x1b[Kerror line\n12 % b-w...name.dwk\x1b[K\n";
  }
  EXPECT_EQ(ReadAvailable(master, expected.size()), expected);
  close(slave);
  close(master);
}

TEST(ConverterProgress, ItsCaptionInEveryLanguage) {
  RegisterProgressMessages();
  const std::pair<int, const char*> cases[] = {
      {LANGUAGE_ENGLISH, "Progress"}, {LANGUAGE_GERMAN, "Fortschritt"}, {LANGUAGE_FRENCH, "Progrès"}};
  for (const auto& [language, text] : cases) {
    EXPECT_EQ(GlobalTranslator().Translate("ProgressCaptionProgress", language), text) << language;
  }
}

}  // namespace
}  // namespace Morvane
