// drop_bench FILE [RUNS [FOLDER]]: under Wine, the time from dropping FILE on
// kelmarin.exe to the end of its job ("Готово"), median of RUNS; then one
// more drop during which another program asks the window for a text every
// 20 ms. Prints MB/s and the slowest answer in ms. The output goes to
// FOLDER, or to a fresh folder of the tests.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "tests/win/driver.h"

int wmain(int argc, wchar_t** argv) {
  using namespace kelmarin::test;
  if (argc < 2) return 2;
  const int runs = argc > 2 ? _wtoi(argv[2]) : 5;
  const std::wstring out = argc > 3 ? argv[3] : TempFolder(L"drop-bench");
  Program program(out);
  program.UseWorkingFolderForOutput();
  WIN32_FILE_ATTRIBUTE_DATA info{};
  GetFileAttributesExW(argv[1], GetFileExInfoStandard, &info);
  const double bytes = static_cast<double>(info.nFileSizeHigh) * 4294967296.0 + info.nFileSizeLow;
  std::vector<double> seconds;
  for (int i = 0; i < runs; ++i) {
    LARGE_INTEGER start, end, frequency;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    program.Drop({argv[1]});
    if (!program.WaitForDrops(600000)) {
      std::fprintf(stderr, "the drop into %s did not end: %s\n",
                   program.Text(EditOutputDir).c_str(), program.TakeErrorBox(1000).c_str());
      return 1;
    }
    QueryPerformanceCounter(&end);
    seconds.push_back(static_cast<double>(end.QuadPart - start.QuadPart) /
                      static_cast<double>(frequency.QuadPart));
  }
  std::sort(seconds.begin(), seconds.end());
  // Asked apart from the timed drops, whose time must stay the program's own.
  ULONGLONG slowest = 0;
  program.Drop({argv[1]});
  const ULONGLONG until = GetTickCount64() + 600000;
  while (program.PendingDrops() > 0 && GetTickCount64() < until) {
    const ULONGLONG asked = GetTickCount64();
    program.Text(LabelFrameNum);
    slowest = std::max(slowest, GetTickCount64() - asked);
    Pump(20);
  }
  if (program.PendingDrops() > 0) {
    std::fprintf(stderr, "the drop asked during did not end\n");
    return 1;
  }
  std::printf("%.0f %llu\n", bytes / seconds[seconds.size() / 2] / 1e6, slowest);
  return 0;
}
