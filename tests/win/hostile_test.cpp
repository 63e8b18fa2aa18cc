// What a hostile or broken environment does to a drop: old outputs that are
// links or cannot go, names that Windows would tidy up, sources and folders
// that change under a running job, error boxes after a close request. The
// program may refuse, but it never writes anywhere but its output, never
// calls a failure a success and never stops answering.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/win/driver.h"

#include <psapi.h>

namespace kelmarin::test {
namespace {

// Puts the running program through awkward surroundings: outputs it cannot replace, odd names,
// sources altered mid-job, boxes left waiting for the user. The usual path builds sources with
// Frames and Foreign, hands them to Drop, waits, and compares the output folder with the expected
// bytes. Frames must give the same bytes for the same count and seed, because sources and
// expectations are built by separate calls. Where a box is expected, TakeErrorBox comes before
// WaitForDrops, which gives up as soon as a box is open.
constexpr long long Frame = 144000;

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body, ahead
// of any work that depends on Wine.
#define REQUIRE_WINE() \
  if (!UnderWine()) GTEST_SKIP() << "needs the Linux side of Wine"

// One row of the old-output table. Both command strings run behind a prefix that sets $in and
// $out, and exit status 0 means success.
struct OldOutputCase {
  const char* what;
  // Shell commands that put the old output in place; $out is the output
  // folder, $in the input folder.
  const char* make;
  // What must still hold afterwards.
  const char* check;
};

// One program serves all the rows, so each refusal must also leave it able to take the next drop.
TEST(HostileOutputs, OldOutputThatLeadsElsewhereOrCannotGoStaysAndGetsTheBox) {
  REQUIRE_WINE();
  const OldOutputCase cases[] = {
      {"a link to a file outside the output folder",
       "printf precious > \"$in/precious.bin\"; ln -s \"$in/precious.bin\" \"$out/clip.dv\"",
       "[ -L \"$out/clip.dv\" ] && [ \"$(cat \"$in/precious.bin\")\" = precious ]"},
      {"a link that leads nowhere", "ln -s \"$in/nowhere.bin\" \"$out/clip.dv\"",
       "[ -L \"$out/clip.dv\" ] && [ ! -e \"$in/nowhere.bin\" ]"},
      {"a link to a file of the same name elsewhere",
       "mkdir -p \"$in/x\"; printf precious > \"$in/x/clip.dv\"; ln -s \"$in/x/clip.dv\" "
       "\"$out/clip.dv\"",
       "[ -L \"$out/clip.dv\" ] && [ \"$(cat \"$in/x/clip.dv\")\" = precious ]"},
      {"a read-only file", "printf old > \"$out/clip.dv\"; chmod 444 \"$out/clip.dv\"",
       "[ \"$(cat \"$out/clip.dv\")\" = old ]"},
      {"a FIFO", "mkfifo \"$out/clip.dv\"", "[ -p \"$out/clip.dv\" ]"},
  };
  Session session(L"old-outputs");
  const std::wstring in = TempFolder(L"old-outputs-in");
  // Each RunShell call starts a new shell, so the two variables have to be set again in front of
  // every command.
  const std::string folders = "in=" + Quoted(in) + "; out=" + Quoted(session.out) + "; ";
  WriteFileBytes(in + L"\\clip.avi", Foreign(3) + Frames(2, 20));
  for (const OldOutputCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous row first, since ln -s and mkfifo fail on a name that exists. The star
    // stands outside the quotes so that the shell expands it. With semicolons between the
    // commands, the status tested is that of the last one in c.make.
    ASSERT_EQ(RunShell(folders + "rm -rf \"$out\"/* \"$in/x\" \"$in/precious.bin\"; " + c.make), 0);
    session.program.Drop({in + L"\\clip.avi"});
    // The drop is not finished while its box is open, so the box has to be answered before the
    // wait below can succeed.
    EXPECT_EQ(session.program.TakeErrorBox(), CannotOpenOutput);
    ASSERT_TRUE(session.program.WaitForDrops());
    // The status line ends on the same word after a refusal; only the box tells the user that
    // nothing was restored.
    EXPECT_EQ(session.program.Text(LabelFrameNum), Done);
    EXPECT_EQ(RunShell(folders + c.check), 0);
  }
  RunShell(folders + "rm -rf \"$out\"/*");
}

TEST(HostileOutputs, OldOutputHeldOpenByAnotherProgramStays) {
  Session session(L"held-output");
  const std::wstring in = TempFolder(L"held-output-in");
  WriteFileBytes(in + L"\\clip.avi", Frames(1, 21));
  WriteFileBytes(session.out + L"\\clip.dv", "old output");
  // Share mode 0 refuses every other open of the file, for reading, writing or deleting, until
  // this handle is closed.
  const HANDLE held = CreateFileW((session.out + L"\\clip.dv").c_str(), GENERIC_READ, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  session.program.Drop({in + L"\\clip.avi"});
  EXPECT_EQ(session.program.TakeErrorBox(), CannotOpenOutput);
  ASSERT_TRUE(session.program.WaitForDrops());
  // The handle must go before the read below, because share mode 0 would shut out this test's own
  // second open as well.
  CloseHandle(held);
  EXPECT_EQ(ReadFileBytes(session.out + L"\\clip.dv"), "old output");
}

// Windows' plain path rules drop a trailing dot or space and take "nul" or
// "COM1" for devices, whatever the extension; the shell hands such names over
// as they are, and they name the user's files.
TEST(HostileNames, NamesThatWindowsWouldTidyUpAreRestored) {
  // The expected name replaces what follows the last dot and otherwise appends the extension:
  // "aux.x.avi" gives "aux.x.dv", "trailing dot." has an empty extension to replace, and "trailing
  // space " has no dot, so its space stays.
  const struct {
    const wchar_t* source;
    const wchar_t* output;
  } cases[] = {
      {L"trailing dot.", L"trailing dot.dv"},
      {L"trailing space ", L"trailing space .dv"},
      {L"nul.avi", L"nul.dv"},
      {L"COM1.avi", L"COM1.dv"},
      {L"aux.x.avi", L"aux.x.dv"},
      {L"CON.avi", L"CON.dv"},
      {L"LPT1", L"LPT1.dv"},
  };
  Session session(L"names");
  const std::wstring in = TempFolder(L"names-in");
  std::vector<std::wstring> paths;
  std::uint32_t seed = 30;
  for (const auto& c : cases) {
    paths.push_back(in + L"\\" + c.source);
    // Each source has its own seed, 30 to 36, so a frame that lands under the wrong name is
    // noticed. The five foreign bytes put the frame off the start of the file.
    WriteFileBytes(paths.back(), Foreign(5, seed) + Frames(1, seed));
    ++seed;
  }
  session.program.Drop(paths);
  // The message after << is evaluated only on failure, so TakeErrorBox(0) then reports the box
  // that interrupted the wait.
  ASSERT_TRUE(session.program.WaitForDrops()) << session.program.TakeErrorBox(0);
  const auto outputs = FolderContents(session.out);
  seed = 30;
  for (const auto& c : cases) {
    const auto it = outputs.find(c.output);
    // Compared inside EXPECT_TRUE so that a mismatch prints the name and not 144000 bytes of
    // binary data.
    EXPECT_TRUE(it != outputs.end() && it->second == Frames(1, seed)) << Narrow(c.output);
    ++seed;
  }
  // Seven sources, seven files: an additional output under a tidied name would show here.
  EXPECT_EQ(outputs.size(), std::size(cases));
}

TEST(HostileSources, FifoDanglingLinkAndLinkLoopArePassedOver) {
  REQUIRE_WINE();
  Session session(L"odd-sources");
  const std::wstring in = TempFolder(L"odd-sources-in");
  // Opening a FIFO for reading can block until a writer comes, and none ever does here. A program
  // that tried it would run into the 30-second limit below.
  ASSERT_EQ(RunShell("cd " + Quoted(in) +
                     " && rm -f fifo.avi dangling.avi loop.avi && mkfifo fifo.avi && "
                     "ln -s nowhere.bin dangling.avi && ln -s loop.avi loop.avi"),
            0);
  WriteFileBytes(in + L"\\real.avi", Frames(1, 40));
  session.program.Drop(
      {in + L"\\fifo.avi", in + L"\\dangling.avi", in + L"\\loop.avi", in + L"\\real.avi"});
  ASSERT_TRUE(session.program.WaitForDrops(30000)) << session.program.TakeErrorBox(0);
  EXPECT_EQ(session.program.Text(LabelFrameNum), Done);
  const auto outputs = FolderContents(session.out);
  // The odd sources leave no output at all, not even an empty file, and raise no box, or the wait
  // above would have failed.
  EXPECT_EQ(outputs.size(), 1u);
  EXPECT_TRUE(ReadFileBytes(session.out + L"\\real.dv") == Frames(1, 40));
}

// Frames spread over a long sparse source, the last at its very end.
const std::vector<long long> Spread = {
    0, 1'000'000'007LL, 2'000'000'000LL, 3'500'000'001LL, 5'000'000'000LL, 6'000'000'000LL - Frame};

// Frame i is made with seed + i, which must match the way LongSource seeds the frames it places;
// otherwise the comparisons with its output fail.
std::string SpreadFrames(std::size_t count, std::uint32_t seed) {
  std::string frames;
  for (std::size_t i = 0; i < count; ++i) frames += Frames(1, seed + static_cast<std::uint32_t>(i));
  return frames;
}

// How far the scan has got when the size changes varies from run to run, so the checks accept any
// whole-frame prefix of the source instead of one exact result.
TEST(HostileSources, SourceThatShrinksOrGrowsDuringTheJob) {
  const struct {
    const char* what;
    long long newSize;  // -1: grown by more frames
  } cases[] = {
      {"truncated to half", 3'000'000'000LL},
      {"truncated behind the scan", 1'000},
      {"truncated to nothing", 0},
      {"grown", -1},
  };
  Session session(L"changing");
  const std::wstring in = TempFolder(L"changing-in");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each row, as the row before has changed the file's size.
    const std::wstring source = LongSource(in + L"\\changing.bin", Spread, 60);
    session.program.Drop({source});
    // The change has to fall inside the job; made earlier, it would only test an ordinary shorter
    // or longer file.
    ASSERT_TRUE(WaitForRunningJob(session.program));
    // This open succeeds only if the program's own handle shares reading and writing, and if the
    // share flags here allow the access the program already holds.
    const HANDLE h =
        CreateFileW(source.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    LARGE_INTEGER at;
    at.QuadPart = c.newSize;
    if (c.newSize >= 0) {
      SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
      // SetEndOfFile cuts at the current file position, hence the seek before it. At 3,000,000,000
      // the first three frames of Spread remain whole; at 1,000 even the first is cut.
      EXPECT_TRUE(SetEndOfFile(h));
    } else {
      at.QuadPart = 0;
      // The last frame of Spread ends exactly at the end of the file, so the three new frames
      // follow it without a gap.
      SetFilePointerEx(h, at, nullptr, FILE_END);
      const std::string more = Frames(3, 90);
      DWORD put = 0;
      WriteFile(h, more.data(), static_cast<DWORD>(more.size()), &put, nullptr);
    }
    CloseHandle(h);
    ASSERT_TRUE(session.program.WaitForDrops(120000)) << session.program.TakeErrorBox(0);
    EXPECT_EQ(session.program.Text(LabelFrameNum), Done);
    // Whatever the job saw, it wrote whole frames, the source's first ones;
    // a source that grew keeps all it had.
    const std::string all = SpreadFrames(Spread.size(), 60) + (c.newSize < 0 ? Frames(3, 90) : "");
    const std::string written = ReadFileBytes(session.out + L"\\changing.dv");
    ASSERT_EQ(written.size() % Frame, 0u);
    // An empty output passes too, which a source cut to nothing may rightly give.
    EXPECT_TRUE(all.starts_with(written)) << written.size() / Frame << " frames";
    if (c.newSize < 0) {
      // At least the six original frames, 864000 bytes. The three added ones may or may not be
      // seen, so up to nine are accepted.
      EXPECT_GE(written.size(), Spread.size() * Frame);
    }
  }
}

TEST(HostileSources, DuringAJobTheSourceCanBeReadAndWrittenButNotDeletedOrRenamed) {
  Session session(L"shared-source");
  const std::wstring in = TempFolder(L"shared-source-in");
  // The only frame sits at the very end, so the output is right only if the job scanned the whole
  // source in spite of the calls made meanwhile.
  const std::wstring source = LongSource(in + L"\\shared.bin", {Spread.back()}, 70);
  session.program.Drop({source});
  ASSERT_TRUE(WaitForRunningJob(session.program));
  // This handle shares everything, deletion included, so the refusals below can come only from the
  // handle the program holds.
  const HANDLE h = CreateFileW(source.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(h);
  EXPECT_FALSE(DeleteFileW(source.c_str()));
  // The exact code matters: a wrong path would also make the call fail, but with another error. It
  // has to be read before any other Win32 call replaces it.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(MoveFileW(source.c_str(), (in + L"\\renamed.bin").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  ASSERT_TRUE(session.program.WaitForDrops(120000));
  EXPECT_TRUE(ReadFileBytes(session.out + L"\\shared.dv") == Frames(1, 70));
}

// On Windows an open file keeps its folder; from Linux the folder can go.
TEST(HostileOutputs, OutputFolderRemovedDuringAJobIsAWriteFailure) {
  REQUIRE_WINE();
  const std::wstring in = TempFolder(L"vanishing-in");
  // Spread has frames up to the very end, so the job still has something to write after its folder
  // is gone.
  const std::wstring source = LongSource(in + L"\\vanishing.bin", Spread, 80);
  Session session(L"vanishing");
  session.program.Drop({source});
  ASSERT_TRUE(WaitForRunningJob(session.program));
  ASSERT_EQ(RunShell("rm -rf " + Quoted(session.out)), 0);
  // The failure shows when the program next has output to deal with, which can be late in a 6 GB
  // scan, hence the long limit.
  EXPECT_EQ(session.program.TakeErrorBox(120000), CannotWriteOutput);
  ASSERT_TRUE(session.program.WaitForDrops(120000));
  EXPECT_EQ(session.program.Text(LabelFrameNum), Done);
}

// A close request does not cut a drop short: every failure still gets its
// box, each waits for the user, and the program ends after the last.
TEST(HostileBoxes, CloseRequestLeavesEveryBoxOfTheDropToTheUser) {
  Session session(L"closing-boxes");
  const std::wstring in = TempFolder(L"closing-boxes-in");
  std::vector<std::wstring> paths;
  std::vector<HANDLE> held;
  for (const wchar_t* name : {L"a.avi", L"b.avi", L"c.avi"}) {
    paths.push_back(in + L"\\" + name);
    WriteFileBytes(paths.back(), Frames(1, 3));
    // Held with share mode 0, each of the three sources fails to open and so earns a box of its
    // own.
    held.push_back(
        CreateFileW(paths.back().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  }
  session.program.Drop(paths);
  while (!session.program.ErrorBox()) Pump(10);
  session.program.Close();
  // Gives the program time to handle the close request while the first box is still open.
  Pump(300);
  for (int box = 0; box < 3; ++box) {
    SCOPED_TRACE(box);
    Pump(500);  // a box that closes by itself would be gone by now
    // TakeErrorBox would also wait for a box that came late; this check demands that one is
    // already open.
    ASSERT_NE(session.program.ErrorBox(), nullptr);
    EXPECT_EQ(session.program.TakeErrorBox(5000), CannotOpenInput);
  }
  EXPECT_EQ(session.program.WaitForExit(30000), 0);
  for (const HANDLE h : held) CloseHandle(h);
}

// Another program asks a status line for its text over and over while an
// error box opens, stays and closes; every answer comes at once.
TEST(HostileBoxes, WindowAnswersWhileAnErrorBoxOpensStaysAndCloses) {
  Session session(L"answering-box");
  const std::wstring in = TempFolder(L"answering-box-in");
  WriteFileBytes(in + L"\\held.avi", Frames(1, 4));
  const HANDLE held = CreateFileW((in + L"\\held.avi").c_str(), GENERIC_READ, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  std::atomic<bool> stop = false;
  // Only the asking thread writes these two, so the separate load and store in the maximum cannot
  // lose an update.
  std::atomic<unsigned long long> slowest = 0, answers = 0;
  const HWND label = session.program.Control(LabelCurFile);
  // A thread of its own, because the test's main thread is busy dropping, pumping and answering
  // the box meanwhile.
  std::thread asker([&] {
    while (!stop) {
      wchar_t text[256];
      DWORD_PTR ignored = 0;
      const ULONGLONG asked = GetTickCount64();
      // The 10-second limit keeps the thread from hanging on a silent window; such a call then
      // shows up in slowest and breaks the bound at the end.
      SendMessageTimeoutW(label, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(text), SMTO_NORMAL,
                          10000, &ignored);
      slowest = std::max<unsigned long long>(slowest, GetTickCount64() - asked);
      ++answers;
      Sleep(10);
    }
  });
  session.program.Drop({in + L"\\held.avi"});
  while (!session.program.ErrorBox()) Pump(10);
  Pump(500);
  EXPECT_EQ(session.program.TakeErrorBox(), CannotOpenInput);
  ASSERT_TRUE(session.program.WaitForDrops());
  Pump(500);
  stop = true;
  asker.join();
  CloseHandle(held);
  // The two 500 ms pumps alone leave room for far more than 20 questions at about 10 ms apart, so
  // fewer means that answers were held up.
  EXPECT_GE(answers, 20u);
  EXPECT_LT(slowest, 100u);
}

// Private bytes of a process, and its handles counted one by one: Wine's
// GetProcessHandleCount says 0.
SIZE_T PrivateBytes(HANDLE process) {
  // The longer structure carries PrivateUsage. The call is declared for the shorter one and learns
  // from the size which it was given. If it fails, the result is 0.
  PROCESS_MEMORY_COUNTERS_EX counters{};
  GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                       sizeof counters);
  return counters.PrivateUsage;
}

int HandleCount(HANDLE process) {
  int count = 0;
  // Handle values are multiples of 4, so the loop tries the 4095 values from 4 to 16380. A value
  // counts if it can be duplicated, which needs PROCESS_DUP_HANDLE on the process; the copy is
  // closed at once.
  for (std::uintptr_t value = 4; value < 16384; value += 4) {
    HANDLE copy = nullptr;
    if (DuplicateHandle(process, reinterpret_cast<HANDLE>(value), GetCurrentProcess(), &copy, 0,
                        FALSE, DUPLICATE_SAME_ACCESS)) {
      ++count;
      CloseHandle(copy);
    }
  }
  return count;
}

// Four kinds of item take turns, 50 of each: a file with a frame, a path that does not exist, a
// folder and an empty file. The same list is dropped twice, and the second round must cost almost
// nothing more.
TEST(HostileDrops, TwoHundredMixedItemsInOrderWithFlatHandlesAndMemory) {
  Session session(L"many");
  const std::wstring in = TempFolder(L"many-in");
  CreateDirectoryW((in + L"\\folder").c_str(), nullptr);
  CreateDirectoryW((in + L"\\later").c_str(), nullptr);
  std::vector<std::wstring> items;
  for (int i = 0; i < 200; ++i) {
    const std::wstring name = in + L"\\item" + std::to_wstring(i) + L".avi";
    switch (i % 4) {
      case 0:
        // The foreign part is i bytes long, so the frames begin at offsets from 0 to 196.
        WriteFileBytes(
            name, Foreign(static_cast<std::size_t>(i)) + Frames(1, static_cast<std::uint32_t>(i)));
        items.push_back(name);
        break;
      case 1:
        items.push_back(in + L"\\missing" + std::to_wstring(i) + L".avi");
        break;
      case 2:
        items.push_back(in + L"\\folder");
        break;
      default:
        WriteFileBytes(name, "");
        items.push_back(name);
    }
  }
  // The same output name twice: the later item's frames win.
  WriteFileBytes(in + L"\\later\\item0.avi", Frames(2, 500));
  items.push_back(in + L"\\later\\item0.avi");
  const HANDLE process =
      OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE, FALSE,
                  session.program.ProcessId());
  ASSERT_NE(process, nullptr);
  int handles[2] = {};
  SIZE_T memory[2] = {};
  // The first round sets the baseline, with whatever the program allocates once and keeps already
  // in place.
  for (int round = 0; round < 2; ++round) {
    session.program.Drop(items);
    ASSERT_TRUE(session.program.WaitForDrops(300000)) << session.program.TakeErrorBox(0);
    handles[round] = HandleCount(process);
    memory[round] = PrivateBytes(process);
  }
  CloseHandle(process);
  EXPECT_GT(handles[0], 0);
  // One handle leaked per item would add 201 in the second round; 2 leaves room for chance.
  EXPECT_LE(handles[1], handles[0] + 2);
  // 512 KiB over 201 items is about 2.6 KB each, so even a small buffer kept per item breaks the
  // bound.
  EXPECT_LE(memory[1], memory[0] + 512 * 1024);
  EXPECT_EQ(session.program.Text(LabelCurFile), "Обрабатывается файл item0.avi");
  const auto outputs = FolderContents(session.out);
  // 50 files with a frame and 50 empty ones. The nonexistent paths and the folder give nothing,
  // and later\item0.avi reuses a name already counted.
  EXPECT_EQ(outputs.size(), 100u);
  EXPECT_TRUE(outputs.at(L"item0.dv") == Frames(2, 500));
  EXPECT_TRUE(outputs.at(L"item4.dv") == Frames(1, 4));
  EXPECT_TRUE(outputs.at(L"item199.dv").empty());
}

}  // namespace
}  // namespace kelmarin::test
