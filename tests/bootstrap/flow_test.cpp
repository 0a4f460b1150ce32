// The bootstrapper's flow on the fake platform: start-up, the ways out, carving, expansion,
// launch and cleanup, with the window's changes, message boxes and started programs recorded on
// a virtual clock (no real waiting).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "bootstrap/cleanup.h"
#include "bootstrap/window_layout.h"
#include "tests/bootstrap/boot_test_util.h"

namespace bootleaf {
namespace {

using test::Bytes;
using test::TFlowRun;
using test::TInstallerLayout;
using test::ToBytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

bool Contains(const std::vector<std::string>& log, const std::string& what) {
  return std::find(log.begin(), log.end(), what) != log.end();
}

// Position of what in the log; fails the test when absent.
std::size_t At(const std::vector<std::string>& log, const std::string& what) {
  const auto it = std::find(log.begin(), log.end(), what);
  EXPECT_NE(it, log.end()) << "not in the log: " << what;
  return static_cast<std::size_t>(it - log.begin());
}

int64_t TimeOf(const fake::TFakeSystem& fake, const std::string& what) {
  for (const auto& r : fake.Records())
    if (r.what == what) return r.at_ms;
  ADD_FAILURE() << "not recorded: " << what;
  return -1;
}

// A payload with both setup programs and one file of another name.
TInstallerLayout Sample() {
  TInstallerLayout layout;
  layout.archive = test::ArchiveOf({"wox_s32.exe", "wox_s16.exe", "setup.inf", "readme.txt"});
  layout.data = ToBytes("data part");
  return layout;
}

TEST(Flow, RunsFromStartToEndThroughEveryState) {
  TFlowRun run;
  run.WriteExe(Sample().Build());
  run.WriteTemp("woxsetup.bat");
  bool files_there = false;
  run.fake.programs["wox_s32.exe"].runs_for_ms = 1500;
  run.fake.programs["wox_s32.exe"].on_start = [&](const std::string&) {
    files_there =
        run.TempExists("setup.inf") && run.TempExists("zdata1.dsk") && run.TempExists("wox.dat");
  };
  EXPECT_EQ(run.Run(), 0);

  const std::vector<std::string> log = run.fake.Log();
  const std::string tmp = run.TempDir();
  // Creating: the window with its stored settings, then the configured captions.
  EXPECT_THAT(
      std::vector<std::string>(log.begin(), log.begin() + 7),
      ElementsAre("title Bootleaf", "create Form1", "open " + run.Exe(), "caption Demo Setup",
                  "Label1.text This prepares the installation.", "Button2.caption Cancel", "show"));
  // The program's own file is opened once, before its trailer is read, and read from then on.
  EXPECT_THAT(run.fake.Log("open "), ElementsAre("open " + run.Exe()));
  // Waiting until 2000 ms; then Carving, Expanding, Pausing, Launching, Ending, in order.
  const std::vector<std::string> steps = {"Timer1 fired",
                                          "Timer1.enabled 0",
                                          "cursor busy",
                                          "Label1.text Unpacking...",
                                          "Button2.enabled 0",
                                          "mygauge.position 100",
                                          "cursor default",
                                          "start " + tmp + "\\wox_s32.exe",
                                          "terminate",
                                          "destroy",
                                          "release default temp dir"};
  for (std::size_t i = 1; i < steps.size(); ++i)
    EXPECT_LT(At(log, steps[i - 1]), At(log, steps[i]));
  EXPECT_EQ(TimeOf(run.fake, "Timer1 fired"), 2000);
  // The pause starts at second 2 and ends when the clock reads more than 4.
  EXPECT_EQ(TimeOf(run.fake, "cursor default"), 5000);
  EXPECT_EQ(TimeOf(run.fake, "terminate"), 6500);  // the setup program ran for 1.5 s
  EXPECT_EQ(std::count(log.begin(), log.end(), "Timer1 fired"), 1);
  EXPECT_TRUE(run.fake.MessageBoxes().empty());
  ASSERT_EQ(run.fake.Started().size(), 1u);
  EXPECT_EQ(run.fake.Started()[0].show_command, 5);
  EXPECT_TRUE(files_there);
  // Everything listed is gone, wox.dat too; other names stay.
  EXPECT_THAT(run.TempNames(), ElementsAre("readme.txt", "woxsetup.bat"));
}

// The ways the program ends before it starts a setup program.
struct EarlyEnd {
  const char* name;
  int64_t cancel_at, close_at;  // -1: not at all
  bool wrong_marker;
  std::vector<std::string> expected_log_tail;
  std::vector<std::string> left;  // in the temporary directory afterwards
};
void PrintTo(const EarlyEnd& c, std::ostream* os) { *os << c.name; }

class FlowEnds : public ::testing::TestWithParam<EarlyEnd> {};

TEST_P(FlowEnds, WithoutExtracting) {
  const EarlyEnd& c = GetParam();
  TFlowRun run;
  TInstallerLayout layout = Sample();
  if (c.wrong_marker) layout.marker = 0xDD;
  run.WriteExe(layout.Build());
  // Left by an earlier run.
  run.WriteTemp("wox.dat");
  run.WriteTemp("woxsetup.bat");
  run.WriteTemp("wox.txt");
  if (c.cancel_at >= 0) run.fake.ClickAt(c.cancel_at, Button2);
  if (c.close_at >= 0) run.fake.CloseAt(c.close_at);
  EXPECT_EQ(run.Run(), 0);

  const std::vector<std::string> log = run.fake.Log();
  std::vector<std::string> tail = c.expected_log_tail;
  for (std::string& line : tail)
    if (line == "open %E") line = "open " + run.Exe();
  ASSERT_GE(log.size(), tail.size());
  EXPECT_EQ(
      std::vector<std::string>(log.end() - static_cast<std::ptrdiff_t>(tail.size()), log.end()),
      tail);
  EXPECT_FALSE(Contains(log, "Timer1 fired"));
  EXPECT_TRUE(run.fake.Started().empty());
  EXPECT_TRUE(run.fake.MessageBoxes().empty());
  EXPECT_EQ(run.TempNames(), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Flow, FlowEnds,
    ::testing::Values(
        EarlyEnd{"CancelWithinTwoSeconds",
                 1999,
                 -1,
                 false,
                 {"show", "Button2 click", "terminate", "destroy", "release default temp dir"},
                 {"wox.txt"}},
        EarlyEnd{"CloseFromTheSystemMenu",
                 -1,
                 1000,
                 false,
                 {"show", "system menu close", "close", "destroy", "release default temp dir"},
                 {"wox.txt", "woxsetup.bat"}},
        // The window is never shown and nothing is written.
        EarlyEnd{"WrongTrailerMarker",
                 -1,
                 -1,
                 true,
                 {"create Form1", "open %E", "close", "destroy", "release default temp dir"},
                 {"wox.txt", "woxsetup.bat"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Flow, CancelPendingWhenTheFlowStartsEndsTheWaitAtOnce) {
  // The click waits in the queue when the timer fires; the flow's first pump runs it while the
  // button is still enabled, and the flow runs on until the wait for the setup program.
  TFlowRun run;
  run.WriteExe(Sample().Build());
  run.fake.ClickAt(2000, Button2);
  run.fake.programs["wox_s32.exe"].runs_for_ms = 60'000;
  EXPECT_EQ(run.Run(), 0);
  const std::vector<std::string> log = run.fake.Log();
  EXPECT_LT(At(log, "Button2 click"), At(log, "Button2.enabled 0"));
  EXPECT_EQ(run.fake.Started().size(), 1u);
  EXPECT_EQ(TimeOf(run.fake, "destroy"), 5000);  // not 60 s later
  EXPECT_THAT(run.TempNames(), ElementsAre("readme.txt"));
}

TEST(Flow, CloseDuringTheFlowIsNoticedOnlyByTheWait) {
  TFlowRun run;
  run.WriteExe(Sample().Build());
  run.fake.CloseAt(3000);           // during the pause
  run.fake.ClickAt(2500, Button2);  // disabled by then
  run.fake.programs["wox_s32.exe"].runs_for_ms = 60'000;
  EXPECT_EQ(run.Run(), 0);
  const std::vector<std::string> log = run.fake.Log();
  EXPECT_TRUE(Contains(log, "Button2 click ignored"));
  EXPECT_EQ(run.fake.Started().size(), 1u);        // the flow ran on
  EXPECT_EQ(TimeOf(run.fake, "terminate"), 5000);  // the wait ended at its first pass
  EXPECT_THAT(run.TempNames(), ElementsAre("readme.txt"));
}

struct BadSize {
  const char* name;
  const char* archive_size_text;
  const char* data_size_text;
  const char* message;
  int32_t archive_size, data_size;
};
void PrintTo(const BadSize& c, std::ostream* os) { *os << c.name; }

class FlowSizes : public ::testing::TestWithParam<BadSize> {};

TEST_P(FlowSizes, ANonNumberIsReportedAndTheProgramGoesOn) {
  const BadSize& c = GetParam();
  TFlowRun run;
  TInstallerLayout layout;  // empty parts
  layout.fill_sizes = false;
  layout.texts[kArchiveSizeText] = c.archive_size_text;
  layout.texts[kDataSizeText] = c.data_size_text;
  run.WriteExe(layout.Build());
  auto form = run.MakeForm();
  form->Create();
  EXPECT_EQ(form->ArchiveSize, c.archive_size);
  EXPECT_EQ(form->DataSize, c.data_size);
  ASSERT_EQ(run.fake.MessageBoxes().size(), 1u);
  EXPECT_EQ(run.fake.MessageBoxes()[0].text, c.message);
  EXPECT_EQ(run.fake.MessageBoxes()[0].caption, "Bootleaf");
  EXPECT_EQ(run.fake.MessageBoxes()[0].flags, kMbIconStop);
  // The captions keep the values stored with the window; the texts were read.
  EXPECT_EQ(run.fake.caption, "Bootleaf");
  EXPECT_EQ(run.fake.label_text, "");
  EXPECT_EQ(run.fake.button_caption, "Abbr");
  EXPECT_EQ(form->ConfigText[kLaunchErrorText], "Setup could not start: ");
  EXPECT_FALSE(run.fake.Terminated());
}

INSTANTIATE_TEST_SUITE_P(Flow, FlowSizes,
                         ::testing::Values(BadSize{"ArchiveSize", "12a", "0",
                                                   "'12a' is not a valid integer value", 0, 0},
                                           BadSize{"DataSize", "  42", "",
                                                   "'' is not a valid integer value", 42, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Flow, ABadSizeStillRunsTheFlowWithEmptyParts) {
  TFlowRun run;
  TInstallerLayout layout;
  layout.fill_sizes = false;
  layout.texts[kArchiveSizeText] = "x";
  layout.texts[kDataSizeText] = "5";
  run.WriteExe(layout.Build());
  EXPECT_EQ(run.Run(), 0);
  // Empty parts, an empty archive expands to nothing, neither setup program is there.
  const auto& boxes = run.fake.MessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text, "Setup could not start: 2");
  EXPECT_EQ(boxes[1].flags, kMbIconExclamation);
  EXPECT_THAT(run.fake.GaugePositions(), ElementsAre(100));  // no carving quotient at all
}

TEST(Flow, CarvesTheExampleInBlocksOf2049) {
  // Block position 217,048, ten texts of 6, 67, 62, 17, 69, 15, 52, 8, 6 and 6 characters, parts
  // of 324,407 and 129,990 bytes: a file of 671,768 bytes.
  TFlowRun run;
  TInstallerLayout layout;
  layout.stub = Bytes(217048, 0x4D);
  const int lengths[] = {6, 67, 62, 17, 69, 15, 52, 8};
  for (int k = kCancelCaption; k <= kWindowCaption; ++k)
    layout.texts[k] = std::string(lengths[k - 1], static_cast<char>('a' + k));
  layout.archive = test::RandomBytes(324407, 1);
  layout.data = test::RandomBytes(129990, 2);
  const Bytes file = layout.Build();
  ASSERT_EQ(file.size(), 671768u);
  run.WriteExe(file);
  auto form = run.MakeForm();
  form->Create();
  EXPECT_EQ(form->PayloadStart, 217367);
  form->CarvePayload();

  // The archive part: 158 full blocks and one of which 665 bytes are written; the count ends 1,384
  // beyond the size and the gauge shows 71.697... as 72. The data part: 64 reads, the last
  // returning 907 bytes (903 of the part and the trailer); the last gauge value is 100.305... as
  // 100.
  EXPECT_EQ(form->ArchiveCount, 325791);
  EXPECT_EQ(form->DataCount, 129994);
  const std::vector<int> gauge = run.fake.GaugePositions();
  ASSERT_EQ(gauge.size(), 159u + 64u);
  EXPECT_EQ(gauge[0], 0);
  EXPECT_EQ(gauge[158], 72);
  EXPECT_EQ(gauge.back(), 100);
  EXPECT_TRUE(std::is_sorted(gauge.begin(), gauge.end()));
  EXPECT_EQ(test::ReadFileBytes(run.Temp("wox.dat")), layout.archive);
  EXPECT_EQ(test::ReadFileBytes(run.Temp("zdata1.dsk")), layout.data);
  EXPECT_TRUE(run.fake.MessageBoxes().empty());
  EXPECT_TRUE(run.fake.busy_cursor);
  EXPECT_FALSE(run.fake.button_enabled);
  EXPECT_EQ(run.fake.label_text, layout.texts[kBusyText]);
}

struct CarveCase {
  const char* name;
  int32_t archive_size, data_size;
  int32_t archive_count, data_count;
  std::vector<int> gauge;
};
void PrintTo(const CarveCase& c, std::ostream* os) { *os << c.name; }

class Carving : public ::testing::TestWithParam<CarveCase> {};

TEST_P(Carving, CountsEveryReadAndCutsTheLast) {
  const CarveCase& c = GetParam();
  TFlowRun run;
  TInstallerLayout layout;
  layout.archive = test::RandomBytes(c.archive_size, 1);
  layout.data = test::RandomBytes(c.data_size, 2);
  run.WriteExe(layout.Build());
  auto form = run.MakeForm();
  form->Create();
  form->CarvePayload();
  EXPECT_EQ(form->ArchiveCount, c.archive_count);
  EXPECT_EQ(form->DataCount, c.data_count);
  EXPECT_EQ(run.fake.GaugePositions(), c.gauge);
  EXPECT_EQ(test::ReadFileBytes(run.Temp("wox.dat")), layout.archive);
  EXPECT_EQ(test::ReadFileBytes(run.Temp("zdata1.dsk")), layout.data);
  EXPECT_TRUE(run.fake.MessageBoxes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Flow, Carving,
    ::testing::Values(
        // A part of size 0 is an empty file: the first read already exceeds 0 and writes
        // nothing. Values above 100 leave the gauge where it is.
        CarveCase{"EmptyPart", 0, 5000, 2049, 5004, {41, 82}},
        // All full blocks, then one more read (here the 14 bytes behind) that writes nothing.
        CarveCase{"ExactMultiple", 4098, 10, 4112, 14, {50, 100, 100, 100}},
        // Both parts empty: the quotient has no value and the gauge stays.
        CarveCase{"NothingAtAll", 0, 0, 4, 4, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Flow, CarvingFailureIsShownAndTheFlowGoesOn) {
  struct Case {
    const char* name;
    bool exe_missing;  // from the start: the creation reports that it cannot be opened
    int32_t size_beyond_file;
    bool expands;  // what was carved before the failure is a whole archive
  };
  for (const Case c :
       {Case{"OwnFileMissing", true, 0, false}, Case{"PartsBeyondTheFile", false, 99999, true}}) {
    SCOPED_TRACE(c.name);
    TFlowRun run;
    TInstallerLayout layout = Sample();
    layout.fill_sizes = false;
    layout.texts[kArchiveSizeText] = std::to_string(layout.archive.size() + c.size_beyond_file);
    layout.texts[kDataSizeText] = "0";
    if (!c.exe_missing) run.WriteExe(layout.Build());
    auto form = run.MakeForm();
    form->Create();
    form->Button1Click();
    const auto& boxes = run.fake.MessageBoxes();
    const std::size_t carving = c.exe_missing ? 1 : 0;
    ASSERT_GE(boxes.size(), carving + 1);
    if (c.exe_missing) {
      EXPECT_EQ(boxes[0].text.rfind("cannot open '" + run.Exe() + "'", 0), 0u) << boxes[0].text;
      EXPECT_EQ(boxes[0].flags, kMbIconStop);
    }
    EXPECT_EQ(boxes[carving].text, "File corrupted! Try download again!");
    EXPECT_EQ(boxes[carving].caption, "Invalid file");
    EXPECT_EQ(boxes[carving].flags, kMbOk);
    if (c.expands) {
      EXPECT_EQ(boxes.size(), 1u);
      EXPECT_EQ(run.fake.Started().size(), 1u);
    } else {
      // Nothing to expand, twice; the configured text was never read.
      ASSERT_EQ(boxes.size(), carving + 2);
      EXPECT_EQ(boxes[carving + 1].text, "");
      EXPECT_EQ(boxes[carving + 1].caption, "Setup");
      EXPECT_EQ(boxes[carving + 1].flags, kMbIconExclamation);
      EXPECT_TRUE(boxes[carving + 1].busy_cursor);
      EXPECT_TRUE(run.fake.Started().empty());
    }
    EXPECT_TRUE(run.fake.Terminated());
  }
}

// The payload carved is the one behind the texts read at the start, from the file opened then,
// whatever has become of its name two seconds later: an installer of the same layout put at the
// name is never read.
TEST(Flow, CarvesTheFileOpenedAtTheStartWhateverBecomesOfItsName) {
  for (const bool renamed : {true, false}) {
    SCOPED_TRACE(renamed ? "renamed away" : "deleted");
    TFlowRun run;
    TInstallerLayout genuine = Sample(), other = Sample();
    genuine.archive = test::TArchiveBuilder("NON").Stored("wox_s32.exe", ToBytes("ours")).Build();
    other.archive = test::TArchiveBuilder("NON").Stored("wox_s32.exe", ToBytes("evil")).Build();
    ASSERT_EQ(genuine.archive.size(), other.archive.size());
    run.WriteExe(genuine.Build());
    Bytes started;
    run.fake.programs["wox_s32.exe"].on_start = [&](const std::string&) {
      started = test::ReadFileBytes(run.Temp("wox_s32.exe"));
    };
    auto form = run.MakeForm();
    form->Create();
    if (renamed)
      ASSERT_EQ(::rename(run.Exe().c_str(), run.root.File("moved.exe").c_str()), 0);
    else
      ASSERT_EQ(::unlink(run.Exe().c_str()), 0);
    run.WriteExe(other.Build());
    form->Button1Click();
    EXPECT_TRUE(run.fake.MessageBoxes().empty());
    ASSERT_EQ(run.fake.Started().size(), 1u);
    EXPECT_EQ(started, ToBytes("ours"));
    EXPECT_THAT(run.fake.Log("open "), ElementsAre("open " + run.Exe()));
  }
}

TEST(Flow, ATargetThatCannotBeCreatedIsNotReportedWhileCarving) {
  // A read-only wox.dat of an earlier run stays as it was, and is what gets expanded.
  TFlowRun run;
  TInstallerLayout layout = Sample();
  layout.archive = ToBytes("damaged");
  run.WriteExe(layout.Build());
  const Bytes earlier = test::ArchiveOf({"wox_s32.exe"});
  test::WriteFileBytes(run.Temp("wox.dat"), earlier);
  ASSERT_EQ(::chmod(run.Temp("wox.dat").c_str(), 0444), 0);
  auto form = run.MakeForm();
  form->Create();
  form->CarvePayload();
  EXPECT_TRUE(run.fake.MessageBoxes().empty());
  EXPECT_EQ(test::ReadFileBytes(run.Temp("wox.dat")), earlier);
  EXPECT_TRUE(form->ExpandArchive());
  EXPECT_TRUE(run.TempExists("wox_s32.exe"));
}

TEST(Flow, FirstExpansionFailingAndSecondSucceedingShowsNothing) {
  // The first attempt fails at the second entry, after the first has fired its progress events;
  // the second attempt goes through, and ArchiveCount counts the events of both.
  TFlowRun run;
  TInstallerLayout layout = Sample();
  layout.archive = test::TArchiveBuilder("RLE")
                       .Packed("readme.txt", test::RandomBytes(3 * 8192, 5), kMethodRunLength)
                       .Packed("setup.inf", test::RandomBytes(100, 6), kMethodRunLength)
                       .Build();
  run.WriteExe(layout.Build());
  auto form = run.MakeForm();
  form->Create();
  form->CarvePayload();
  int checks = 0, events = 0;
  form->c.OnCheckFile = [&](std::string&, TParcelProcessMode) {
    if (++checks == 2) throw EFCreateError("the first attempt fails here");
  };
  const TShowProgressEvent shown = form->c.OnShowProgress;
  form->c.OnShowProgress = [&](int32_t& percentage) {
    ++events;
    shown(percentage);
  };
  EXPECT_TRUE(form->ExpandArchive());
  EXPECT_EQ(checks, 4);
  EXPECT_GT(events, 4);  // the first entry twice, at least 4 blocks each time
  EXPECT_EQ(form->ArchiveCount, events * ProgressStep);
  EXPECT_TRUE(run.fake.MessageBoxes().empty());
  EXPECT_EQ(run.fake.GaugePositions().back(), 100);
  EXPECT_FALSE(run.fake.busy_cursor);
  EXPECT_TRUE(run.TempExists("setup.inf"));
}

TEST(Flow, BothExpansionsFailingEndTheProgram) {
  const Bytes setup = ToBytes("#!/bin/sh\n");
  const Bytes both = test::TArchiveBuilder("LZH")
                         .Stored("wox_s32.exe", setup)
                         .Stored("wox_s16.exe", setup)
                         .Build();
  test::TArchiveBuilder unknown("LZH");
  unknown.Stored("wox_s32.exe", setup);
  unknown.entries[0].method = 9;  // would have been unpacked as an empty setup program
  unknown.entries[0].checksum = 0;
  const struct {
    const char* what;
    Bytes archive;
  } cases[] = {
      {"no archive", ToBytes("this is no archive, but long enough to hold a header")},
      {"cut after its first entry", Bytes(both.begin(), both.begin() + 21 + 25 + 11 + 10)},
      {"an entry of an unknown method", unknown.Build()},
  };
  for (const auto& c : cases) {
    TFlowRun run;
    TInstallerLayout layout = Sample();
    layout.archive = c.archive;
    run.WriteExe(layout.Build());
    run.WriteTemp("woxsetup.bat");
    EXPECT_EQ(run.Run(), 0);
    const auto& boxes = run.fake.MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u) << c.what;
    EXPECT_EQ(boxes[0].text, "The files could not be unpacked.");
    EXPECT_EQ(boxes[0].caption, "Setup");
    EXPECT_EQ(boxes[0].flags, kMbIconExclamation);
    EXPECT_TRUE(run.fake.Started().empty()) << c.what;
    const std::vector<std::string> log = run.fake.Log();
    EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
              (std::vector<std::string>{"close", "destroy", "release default temp dir"}));
    EXPECT_FALSE(Contains(log, "mygauge.position 100")) << c.what;
    // The listed names and, through FormDestroy, wox.dat are gone.
    EXPECT_THAT(run.TempNames(), ElementsAre("woxsetup.bat")) << c.what;
  }
}

TEST(Flow, ProgressFollowsTheFirstEventsOfTheArchiveSize) {
  struct Case {
    int32_t archive_size;
    std::vector<int32_t> percentages;
    std::vector<int> shown;
  };
  std::vector<int32_t> twenty;
  for (int32_t p = 1; p <= 20; ++p) twenty.push_back(p * 5);
  const Case cases[] = {
      // 13 x 24,000 = 312,000 fits into 324,407; 14 x 24,000 does not.
      {324407, twenty, {5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65}},
      // Outside 0 to 100 the gauge keeps its position.
      {1000000, {7, 101, -1, 8}, {7, 8}},
      // With no size the ratio has no value; the gauge stays.
      {0, {50}, {}},
      {-5, {50}, {50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive_size);
    TFlowRun run;
    auto form = run.MakeForm();
    form->ArchiveSize = c.archive_size;
    form->ArchiveCount = 0;
    for (int32_t p : c.percentages) {
      int32_t value = p;
      form->CShowProgress(value);
      EXPECT_EQ(value, p);  // read, never written back
    }
    EXPECT_EQ(run.fake.GaugePositions(), c.shown);
    EXPECT_EQ(form->ArchiveCount, static_cast<int32_t>(c.percentages.size()) * ProgressStep);
  }
}

TEST(Flow, WaitSecondsLastsMoreThanNAndAtMostNPlusOneSeconds) {
  for (const int64_t start_ms : {0, 1, 500, 999, 86'399'000}) {
    SCOPED_TRACE(start_ms);
    TFlowRun run;
    run.fake.clock_start_ms = start_ms;
    auto form = run.MakeForm();
    form->WaitSeconds(2);
    const int64_t waited = run.fake.Now();
    EXPECT_GT(waited, 2000);
    EXPECT_LE(waited, 3000);
    EXPECT_EQ((start_ms + waited) / 1000, start_ms / 1000 + 3);
  }
}

struct Choice {
  const char* name;
  bool probe, has32, has16;
  const char* started;  // file name
  std::vector<std::string> boxes;
};
void PrintTo(const Choice& c, std::ostream* os) { *os << c.name; }

class Launch : public ::testing::TestWithParam<Choice> {};

TEST_P(Launch, ChoosesTheSetupProgram) {
  const Choice& c = GetParam();
  TFlowRun run;
  run.fake.supports_32bit = c.probe;
  if (c.has32) run.WriteTemp("wox_s32.exe");
  if (c.has16) run.WriteTemp("wox_s16.exe");
  run.WriteTemp("woxsetup.bat");
  auto form = run.MakeForm();
  form->ConfigText = test::SampleTexts();
  form->ConfigText[kTempDir] = run.TempDir();
  form->LaunchSetup();

  ASSERT_EQ(run.fake.Started().size(), 1u);
  EXPECT_EQ(run.fake.Started()[0].path, run.TempDir() + "\\" + c.started);
  std::vector<std::string> boxes;
  for (const auto& b : run.fake.MessageBoxes())
    boxes.push_back(b.caption + " " + std::to_string(b.flags) + " " + b.text);
  EXPECT_EQ(boxes, c.boxes);
  EXPECT_TRUE(run.fake.Terminated());
  EXPECT_THAT(run.TempNames(), ElementsAre("woxsetup.bat"));
}

INSTANTIATE_TEST_SUITE_P(
    Flow, Launch,
    ::testing::Values(Choice{"ProbeBoth", true, true, true, "wox_s32.exe", {}},
                      Choice{"ProbeOnly16", true, false, true, "wox_s16.exe", {}},
                      Choice{"ProbeNeither",
                             true,
                             false,
                             false,
                             "wox_s16.exe",
                             {"Setup 48 Setup could not start: 2"}},
                      Choice{"NoProbe16", false, true, true, "wox_s16.exe", {}},
                      Choice{"NoProbeOnly32",
                             false,
                             true,
                             false,
                             "wox_s32.exe",
                             {"Setup 0 This setup needs 32-bit support."}},
                      Choice{"NoProbeNeither",
                             false,
                             false,
                             false,
                             "wox_s32.exe",
                             {"Setup 0 This setup needs 32-bit support.",
                              "Setup 48 Setup could not start: 2"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Flow, AStartFailureReportsTheSystemCode) {
  TFlowRun run;
  run.WriteTemp("wox_s32.exe");
  run.fake.programs["wox_s32.exe"].start_error = 11;
  auto form = run.MakeForm();
  form->ConfigText = test::SampleTexts();
  form->ConfigText[kTempDir] = run.TempDir();
  EXPECT_EQ(form->ExecAndWait(run.TempDir() + "\\wox_s32.exe", kShowNormal), 11u);
  run.fake.programs["wox_s32.exe"].start_error.reset();
  run.fake.programs["wox_s32.exe"].runs_for_ms = 700;
  EXPECT_EQ(form->ExecAndWait(run.TempDir() + "\\wox_s32.exe", kShowNormal), 32u);
  EXPECT_EQ(run.fake.Now(), 700);  // polled until it ended
}

TEST(Flow, DefaultTempDirWhenTheEnvironmentNamesNone) {
  TFlowRun run;
  run.fake.environment_block = {"PATH=/bin", "TMP=" + run.root.File("missing")};
  run.fake.default_temp_dir = run.TempDir();
  run.WriteExe(Sample().Build());
  EXPECT_EQ(run.Run(), 0);
  EXPECT_TRUE(run.fake.default_temp_dir_made);
  EXPECT_TRUE(run.fake.default_temp_dir_released);
  ASSERT_EQ(run.fake.Started().size(), 1u);
  EXPECT_EQ(run.fake.Started()[0].path, run.TempDir() + "\\wox_s32.exe");
}

// Between the two attempts the name "wox.dat" is made to lead to another archive: the retry
// still reads the file that was opened and checked.
TEST(Flow, RetryExpandsTheArchiveThatWasCheckedNotWhatItsNameLeadsToLater) {
  TFlowRun run;
  TInstallerLayout layout = Sample();
  test::TArchiveBuilder ours("LZH");
  ours.Packed("wox_s32.exe", ToBytes("our setup program"), kMethodLZH)
      .Packed("readme.txt", ToBytes("our readme"), kMethodLZH);
  layout.archive = ours.Build();
  run.WriteExe(layout.Build());
  const std::string other = run.root.File("other.dat");
  test::WriteFileBytes(other, test::ArchiveOf({"wox_s32.exe", "planted.txt"}));
  run.WriteTemp("readme.txt", ToBytes("read-only"));
  ASSERT_EQ(::chmod(run.Temp("readme.txt").c_str(), 0444), 0);  // the first attempt fails there

  auto form = run.MakeForm();
  form->Create();
  form->CarvePayload();
  const TShowProgressEvent gauge = form->c.OnShowProgress;
  int events = 0;
  form->c.OnShowProgress = [&](int32_t& percent) {
    ++events;
    if (events == 1) {  // first attempt, first entry: the name now leads elsewhere
      ASSERT_EQ(::rename(run.Temp("wox.dat").c_str(), run.Temp("moved.dat").c_str()), 0);
      ASSERT_EQ(::symlink(other.c_str(), run.Temp("wox.dat").c_str()), 0);
    }
    if (events == 2) {  // the retry
      ASSERT_EQ(::chmod(run.Temp("readme.txt").c_str(), 0644), 0);
    }
    gauge(percent);
  };
  EXPECT_TRUE(form->ExpandArchive());
  EXPECT_EQ(events, 3);
  EXPECT_EQ(test::ReadFileBytes(run.Temp("wox_s32.exe")), ToBytes("our setup program"));
  EXPECT_EQ(test::ReadFileBytes(run.Temp("readme.txt")), ToBytes("our readme"));
  EXPECT_FALSE(run.TempExists("planted.txt"));
}

// The mends: a fixed name in the temporary directory that is a symbolic link or somebody
// else's file is neither written into nor started.
struct Foreign {
  const char* name;
  const char* file;  // the planted name
  bool link;         // else a file of another user
  bool in_archive;   // the archive carries the name too
};
void PrintTo(const Foreign& c, std::ostream* os) { *os << c.name; }

class ForeignFiles : public ::testing::TestWithParam<Foreign> {};

TEST_P(ForeignFiles, AreRefusedWithAClearMessage) {
  const Foreign& c = GetParam();
  if (!c.link && ::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TFlowRun run;
  TInstallerLayout layout = Sample();
  if (!c.in_archive) layout.archive = test::ArchiveOf({"readme.txt"});
  run.WriteExe(layout.Build());
  const std::string planted = run.Temp(c.file);
  const std::string target = run.root.File("victim");
  test::WriteFileBytes(target, ToBytes("victim"));
  if (c.link) {
    ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
  } else {
    test::WriteFileBytes(planted, ToBytes("planted"));
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  }
  EXPECT_EQ(run.Run(), 0);

  const auto& boxes = run.fake.MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Refusing to use '" + planted + "': " +
                               (c.link ? "it is a symbolic link" : "it belongs to another user") +
                               ". Set TMP to a directory of your own and start setup again.");
  EXPECT_EQ(boxes[0].caption, "Setup");
  EXPECT_EQ(boxes[0].flags, kMbIconExclamation);
  EXPECT_TRUE(run.fake.Started().empty());
  EXPECT_EQ(test::ReadFileBytes(target), ToBytes("victim"));
  EXPECT_EQ(run.TempExists("readme.txt"), !c.in_archive);  // expanded only when carving went on
}

INSTANTIATE_TEST_SUITE_P(Flow, ForeignFiles,
                         ::testing::Values(Foreign{"ArchiveLink", "wox.dat", true, true},
                                           Foreign{"DataLink", "zdata1.dsk", true, true},
                                           Foreign{"ArchiveOfAnotherUser", "wox.dat", false, true},
                                           Foreign{"SetupProgramOfAnotherUser", "wox_s32.exe",
                                                   false, false},
                                           Foreign{"SetupProgramLink", "wox_s32.exe", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bootleaf
