// Real DV that ffmpeg wrapped in AVI, MOV and MKV: dropped together, each
// gives the raw stream back byte for byte.
#include <gtest/gtest.h>

#include "tests/win/driver.h"

namespace kelmarin::test {
namespace {

TEST(Restore, DvInAviMovAndMkvInOneDrop) {
  const std::string dv = ReadFileBytes(TestData(L"x.dv"));
  ASSERT_EQ(dv.size() % 144000, 0u);
  ASSERT_GT(dv.size(), 0u);
  Session session(L"containers");
  const std::wstring in = TempFolder(L"containers-in");
  std::vector<std::wstring> paths;
  for (const wchar_t* container : {L"avi", L"mov", L"mkv"}) {
    paths.push_back(in + L"\\" + container + L"." + container);
    WriteFileBytes(paths.back(), ReadFileBytes(TestData(std::wstring(L"x.") + container)));
  }
  session.program.Drop(paths);
  ASSERT_TRUE(session.program.WaitForDrops()) << session.program.TakeErrorBox(0);
  EXPECT_EQ(session.program.Text(LabelCurFile), "Обрабатывается файл mkv.mkv");
  const auto outputs = FolderContents(session.out);
  EXPECT_EQ(outputs.size(), 3u);
  for (const wchar_t* name : {L"avi.dv", L"mov.dv", L"mkv.dv"}) {
    const auto it = outputs.find(name);
    ASSERT_NE(it, outputs.end()) << Narrow(name);
    EXPECT_TRUE(it->second == dv) << Narrow(name) << ": " << it->second.size() << " bytes";
  }
}

}  // namespace
}  // namespace kelmarin::test
