// Dropping files on the running program: what it writes, shows and leaves
// alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/core/dv_synth.h"
#include "tests/win/driver.h"

namespace kelmarin::test {
namespace {

// Checks what a drop leaves behind: output bytes, status texts, untouched sources, and what a box
// or a close request does to the rest. Sources are built from seeded Frames and Foreign bytes,
// dropped, and the output is compared with frames made again from the same seed. Most tests let
// Session choose a fresh output folder; those that use Program directly are about the default
// folder or the folder picker. PendingDrops falls only while the test pumps messages, so waiting
// loops have to call Pump. Frame is the size in bytes of one frame.
constexpr std::size_t Frame = 144000;

// One item to drop. Empty bytes stand for a folder only under the name "folder"; under another
// name they make an empty file.
struct Source {
  std::wstring name;
  std::string bytes;
};

struct DropCase {
  const char* what;
  std::vector<Source> sources;  // written to the case's input folder; "" means a folder
  // The complete content expected of the output folder: the test compares the number of files as
  // well as each one's bytes.
  std::map<std::wstring, std::string> outputs;
  const char* curFile;  // LabelCurFile at the end
};

// One program runs all the rows, so texts and state left by one drop must not disturb the next.
TEST(Restore, DroppedFilesGiveTheirFrames) {
  const std::string contiguous = Frames(5, 40);
  // The rows also fix the naming: only the last extension is replaced, so "a.b.avi" gives
  // "a.b.dv", and a name without one gets it appended. A source without frames still gives an
  // empty output. A folder gives none and leaves the file name shown before it.
  const DropCase cases[] = {
      {"contiguous frames",
       {{L"clip.DV", contiguous}},
       {{L"clip.dv", contiguous}},
       "Обрабатывается файл clip.DV"},
      {"foreign data only",
       {{L"noext", Foreign(500000)}},
       {{L"noext.dv", ""}},
       "Обрабатывается файл noext"},
      {"a folder with a file",
       {{L"a.b.avi", Foreign(7) + contiguous}, {L"folder", ""}},
       {{L"a.b.dv", contiguous}},
       "Обрабатывается файл a.b.avi"},
      {"take.avi with take.mov: the second replaces the first",
       {{L"take.avi", Frames(2, 1)}, {L"take.mov", Foreign(3) + Frames(1, 9)}},
       {{L"take.dv", Frames(1, 9)}},
       "Обрабатывается файл take.mov"},
      {"a Cyrillic name",
       {{L"видео.avi", Foreign(100) + contiguous + Foreign(5)}},
       {{L"видео.dv", contiguous}},
       "Обрабатывается файл видео.avi"},
      {"an empty file", {{L"empty.avi", ""}}, {{L"empty.dv", ""}}, "Обрабатывается файл empty.avi"},
  };
  Session session(L"restore");
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder(L"restore-out");  // empties the output folder
    const std::wstring in = TempFolder(L"restore-in");
    std::vector<std::wstring> paths;
    std::map<std::wstring, std::string> before;
    for (const Source& s : c.sources) {
      const std::wstring path = in + L"\\" + s.name;
      // Both conditions are needed: by its empty bytes alone, "empty.avi" would become a folder.
      if (s.bytes.empty() && s.name == L"folder") {
        CreateDirectoryW(path.c_str(), nullptr);
      } else {
        WriteFileBytes(path, s.bytes);
        // Taken before the drop and compared after it, to show that restoring does not alter the
        // sources.
        before[path] = Fingerprint(path);
      }
      paths.push_back(path);
    }
    session.program.Drop(paths);
    ASSERT_TRUE(session.program.WaitForDrops()) << session.program.TakeErrorBox(0);
    EXPECT_EQ(session.program.Text(LabelFrameNum), Done);
    EXPECT_FALSE(session.program.Visible(ProgressBar1));
    EXPECT_EQ(session.program.Text(LabelCurFile), c.curFile);
    const auto outputs = FolderContents(session.out);
    // The equal count together with the lookups below proves the two sets of names the same, with
    // no stray output.
    EXPECT_EQ(outputs.size(), c.outputs.size());
    for (const auto& [name, bytes] : c.outputs) {
      const auto it = outputs.find(name);
      ASSERT_NE(it, outputs.end()) << Narrow(name);
      EXPECT_TRUE(it->second == bytes) << Narrow(name) << ": " << it->second.size() << " bytes";
    }
    for (const auto& [path, fingerprint] : before) EXPECT_EQ(Fingerprint(path), fingerprint);
    // Only one row makes this folder; in the others the call fails, and its result is ignored.
    RemoveDirectoryW((in + L"\\folder").c_str());
  }
}

// Three folder names of 90 characters and a file name of 44, with their separators, add 318
// characters to the temporary folder's path, well past the 260 of MAX_PATH.
TEST(Restore, PathLongerThanTheClassicLimit) {
  std::wstring folder = TempFolder(L"long");
  for (const wchar_t c : {L'a', L'b', L'c'}) {
    folder += L"\\" + std::wstring(90, c);
    CreateDirectoryW((L"\\\\?\\" + folder).c_str(), nullptr);
  }
  const std::wstring path = folder + L"\\" + std::wstring(40, L'd') + L".avi";
  ASSERT_GT(path.size(), 260u);
  const std::string frames = Frames(2, 70);
  WriteFileBytes(L"\\\\?\\" + path, Foreign(11) + frames);
  Session session(L"long");
  // Dropped without the prefix, so coping with the length is left to the program.
  session.program.Drop({path});
  ASSERT_TRUE(session.program.WaitForDrops()) << session.program.TakeErrorBox(0);
  EXPECT_TRUE(ReadFileBytes(session.out + L"\\" + std::wstring(40, L'd') + L".dv") == frames);
}

TEST(Restore, DefaultFolderGetsADoubledSeparator) {
  // No Session here: no output folder is chosen, so the program's own default applies, and the
  // output is expected in the root of C:.
  Program program;
  const std::wstring in = TempFolder(L"default-in");
  WriteFileBytes(in + L"\\kelmarin-clip.avi", Frames(1, 3));
  // Removes what an earlier run may have left, which could otherwise pass for this run's output.
  DeleteFileW(L"C:\\kelmarin-clip.dv");
  program.Drop({in + L"\\kelmarin-clip.avi"});
  ASSERT_TRUE(program.WaitForDrops());
  EXPECT_TRUE(ReadFileBytes(L"C:\\kelmarin-clip.dv") == Frames(1, 3));
  DeleteFileW(L"C:\\kelmarin-clip.dv");
}

TEST(Restore, SourceThatCannotBeOpenedLeavesTheOldOutput) {
  const std::wstring in = TempFolder(L"locked-in");
  const std::wstring source = in + L"\\held.avi";
  WriteFileBytes(source, Frames(1, 1));
  Session session(L"locked");
  WriteFileBytes(session.out + L"\\held.dv", "old output");
  // Share mode 0 makes the program's attempt to open the source fail while this handle is open.
  const HANDLE held =
      CreateFileW(source.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  session.program.Drop({source});
  EXPECT_EQ(session.program.TakeErrorBox(), CannotOpenInput);
  ASSERT_TRUE(session.program.WaitForDrops());
  CloseHandle(held);
  // Had the output been emptied before the source was opened, the old bytes would be gone.
  EXPECT_EQ(ReadFileBytes(session.out + L"\\held.dv"), "old output");
  EXPECT_EQ(session.program.Text(LabelFrameNum), Done);
  // The name is shown for a source that failed to open, too.
  EXPECT_EQ(session.program.Text(LabelCurFile), "Обрабатывается файл held.avi");
}

TEST(Restore, DvFileInTheOutputFolderStaysUntouched) {
  Session session(L"self");
  // Nine foreign bytes come first, so a restored file would differ from this one and any
  // overwriting would show.
  const std::string bytes = Foreign(9) + Frames(2, 4);
  // The output name of self.dv in the output folder is self.dv itself. The second spelling differs
  // only in case and still means the same file.
  for (const wchar_t* name : {L"\\self.dv", L"\\SELF.DV"}) {
    WriteFileBytes(session.out + L"\\self.dv", bytes);
    // The same file under another spelling of its folder.
    session.program.Drop({session.out + L"\\.\\" + (name + 1)});
    EXPECT_EQ(session.program.TakeErrorBox(), CannotOpenOutput) << Narrow(name);
    ASSERT_TRUE(session.program.WaitForDrops());
    EXPECT_TRUE(ReadFileBytes(session.out + L"\\self.dv") == bytes);
    EXPECT_EQ(FolderContents(session.out).size(), 1u);
  }
}

TEST(Restore, OutputFolderThatNoLongerExists) {
  const std::wstring docs = [] {
    wchar_t path[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, 0, path);
    return std::wstring(path);
  }();
  const std::wstring gone = docs + L"\\kelmarin-gone";
  CreateDirectoryW(gone.c_str(), nullptr);
  Program program;
  // The picker goes down one level per name, so the folder has to exist by now; it is removed only
  // after it has been chosen.
  program.Browse({L"Documents", L"kelmarin-gone"});
  // Wine's desktop may show the same folder too; either way it is this one.
  const std::wstring chosen = Widen(program.Text(EditOutputDir));
  ASSERT_TRUE(chosen.ends_with(L"\\kelmarin-gone")) << Narrow(chosen);
  // RemoveDirectoryW takes only an empty folder, so this also shows that choosing it wrote nothing
  // there.
  ASSERT_TRUE(RemoveDirectoryW(chosen.c_str()));
  const std::wstring in = TempFolder(L"gone-in");
  WriteFileBytes(in + L"\\a.avi", Frames(1, 2));
  program.Drop({in + L"\\a.avi"});
  EXPECT_EQ(program.TakeErrorBox(), CannotOpenOutput);
  ASSERT_TRUE(program.WaitForDrops());
  // The program reports the failure and does not create the folder again.
  EXPECT_EQ(GetFileAttributesW(chosen.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(Restore, FullDiskKeepsWholeFramesAndSaysSo) {
  // ./test maps a tmpfs of 1 MiB as T:.
  if (GetFileAttributesW(L"T:\\") == INVALID_FILE_ATTRIBUTES) GTEST_SKIP() << "no small disk T:";
  const std::wstring out = L"T:\\full";
  TempFolder(L"unused");
  CreateDirectoryW(out.c_str(), nullptr);
  // An output left from an earlier run would take up room on the small disk.
  DeleteFileW((out + L"\\many.dv").c_str());
  Program program(out);
  // Cancelling the picker selects the working folder, which is why the program was started in
  // T:\full.
  program.UseWorkingFolderForOutput();
  ASSERT_EQ(Widen(program.Text(EditOutputDir)), out);
  const std::wstring in = TempFolder(L"full-in");
  // Twelve frames are 1,728,000 bytes, more than the 1,048,576 of the disk. At most seven whole
  // frames, 1,008,000 bytes, can fit.
  const std::string frames = Frames(12, 80);
  WriteFileBytes(in + L"\\many.avi", frames);
  program.Drop({in + L"\\many.avi"});
  EXPECT_EQ(program.TakeErrorBox(), CannotWriteOutput);
  ASSERT_TRUE(program.WaitForDrops());
  const std::string written = ReadFileBytes(out + L"\\many.dv");
  EXPECT_GT(written.size(), 0u);
  EXPECT_LT(written.size(), frames.size());
  // A frame that fits only in part must not remain at the end of the output.
  EXPECT_EQ(written.size() % Frame, 0u);
  EXPECT_TRUE(written == frames.substr(0, written.size()));
  EXPECT_EQ(program.Text(LabelFrameNum), Done);
  // Frees the small disk again for whatever uses it next.
  DeleteFileW((out + L"\\many.dv").c_str());
}

TEST(FolderPicker, ChoosingAndCancelling) {
  const std::wstring cwd = TempFolder(L"picker-cwd");
  Program program(cwd);
  program.Browse({L"Documents"});
  wchar_t docs[MAX_PATH] = {};
  SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, 0, docs);
  std::wstring chosen = Widen(program.Text(EditOutputDir));
  if (chosen.ends_with(L'\\')) chosen.pop_back();  // as Wine's picker gives it
  EXPECT_EQ(chosen, docs);
  // Cancelling does not keep the folder chosen before: the output goes back to the working folder.
  program.Browse();
  EXPECT_EQ(Widen(program.Text(EditOutputDir)), cwd);
}

// A frame at the very end of a long sparse source.
constexpr long long LastFrame = 6'000'000'000LL - 144000;

// The second drop is handled inside the first: the small file is finished while the long scan is
// still under way, and the long job then completes correctly.
TEST(Restore, DropDuringAJobRunsAtOnce) {
  Session session(L"nested");
  const std::wstring in = TempFolder(L"nested-in");
  const std::string tail = Frames(1, 50);
  const std::wstring big = LongSource(in + L"\\long.bin", {LastFrame}, 50);
  WriteFileBytes(in + L"\\small.avi", Frames(2, 60));
  session.program.Drop({big});
  ASSERT_TRUE(WaitForRunningJob(session.program));
  session.program.Drop({in + L"\\small.avi"});
  // The nested drop ends first, while the long job still runs.
  for (int i = 0; i < 6000 && session.program.PendingDrops() == 2; ++i) Pump(5);
  // Exactly 1: the value 2 would mean that the small drop had waited for the long one, 0 that both
  // had ended.
  EXPECT_EQ(session.program.PendingDrops(), 1);
  EXPECT_TRUE(ReadFileBytes(session.out + L"\\small.dv") == Frames(2, 60));
  ASSERT_TRUE(session.program.WaitForDrops(120000));
  EXPECT_TRUE(ReadFileBytes(session.out + L"\\long.dv") == tail);
  // The nested drop set this line last, and the long job does not put its own name back when it
  // goes on.
  EXPECT_EQ(session.program.Text(LabelCurFile), "Обрабатывается файл small.avi");
  EXPECT_EQ(session.program.Text(LabelFrameNum), Done);
  EXPECT_FALSE(session.program.Visible(ProgressBar1));
  DeleteFileW(big.c_str());
}

TEST(Restore, CloseDuringAJobFinishesTheDropThenExits) {
  Session session(L"closing");
  const std::wstring in = TempFolder(L"closing-in");
  const std::string tail = Frames(1, 51);
  const std::wstring big = LongSource(in + L"\\long.bin", {LastFrame}, 51);
  WriteFileBytes(in + L"\\after.avi", Frames(1, 61));
  // The close request arrives during the first item, so the second shows whether the rest of the
  // drop is still carried out.
  session.program.Drop({big, in + L"\\after.avi"});
  ASSERT_TRUE(WaitForRunningJob(session.program));
  session.program.Close();
  // Time for the close request to be handled; the window must still be there afterwards.
  Pump(200);
  EXPECT_TRUE(IsWindowVisible(session.program.Form()));
  // Exit code 0 has to come after both outputs are complete, which the two reads below confirm.
  EXPECT_EQ(session.program.WaitForExit(120000), 0);
  EXPECT_TRUE(ReadFileBytes(session.out + L"\\long.dv") == tail);
  EXPECT_TRUE(ReadFileBytes(session.out + L"\\after.dv") == Frames(1, 61));
  DeleteFileW(big.c_str());
}

// Input never waits for the scan: another program asking a status line for
// its text gets an answer, again and again, while a long file is restored.
// A window that waited for the scan would answer after seconds; how soon it
// answers on a quiet machine (under 100 ms) is bench/run-wine-bench's to
// show, as a timed bound here fails on a busy one.
TEST(Restore, AnswersOtherProgramsDuringALongJob) {
  Session session(L"answering");
  const std::wstring in = TempFolder(L"answering-in");
  const std::string tail = Frames(1, 52);
  const std::wstring big = LongSource(in + L"\\long.bin", {LastFrame}, 52);
  session.program.Drop({big});
  ASSERT_TRUE(WaitForRunningJob(session.program));
  int answers = 0;
  ULONGLONG slowest = 0;
  // The loop does its own waiting, so it needs its own limit; the check on PendingDrops after it
  // tells a finished job from a time-out.
  const ULONGLONG end = GetTickCount64() + 120000;
  while (session.program.PendingDrops() > 0 && GetTickCount64() < end) {
    const ULONGLONG asked = GetTickCount64();
    const std::string text = session.program.Text(LabelFrameNum);
    slowest = std::max(slowest, GetTickCount64() - asked);
    // Only answers showing a frame number count, as they prove that the text was read while the
    // job was running.
    if (text.starts_with("Кадр номер")) ++answers;
    // Besides spacing the questions, this lets DropDone run; without pumping, the count of pending
    // drops might not fall.
    Pump(20);
  }
  EXPECT_EQ(session.program.PendingDrops(), 0);
  EXPECT_GE(answers, 10);
  // A loose bound in milliseconds: it catches a window that waits for the scan, yet allows for a
  // busy machine.
  EXPECT_LT(slowest, 1000u);
  EXPECT_TRUE(ReadFileBytes(session.out + L"\\long.dv") == tail);
  DeleteFileW(big.c_str());
}

}  // namespace
}  // namespace kelmarin::test
