// scan_bench DIR [AVI]: times the scan on about 1 GB of generated data in DIR
// (made on first use) and prints MB/s and ratios to baselines measured in the
// same run: a plain read loop, the window-by-window reference, and cp.
// Every figure is the median of five runs with a warm page cache.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/recover.h"
#include "platform/files.h"
#include "tests/core/dv_synth.h"
#include "tests/core/reference_scan.h"

namespace fs = std::filesystem;
using namespace kelmarin;

namespace {

constexpr std::int64_t kGigabyte = 1'000'000'000;
constexpr int kRuns = 5;

// Random bytes with a few frames, or nothing but frames.
void Generate(const std::string& path, std::int64_t size, bool contiguous) {
  if (fs::exists(path) && static_cast<std::int64_t>(fs::file_size(path)) == size) return;
  std::printf("generating %s\n", path.c_str());
  File file = File::CreateExclusive(path);
  std::vector<std::uint8_t> chunk(64 * FrameSize);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::int64_t done = 0; done < size;) {
    for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      std::memcpy(chunk.data() + i, &state, 8);
    }
    if (contiguous) {
      for (std::size_t f = 0; f < 64; ++f) test::LayFrameIds(chunk.data() + f * FrameSize);
    } else if (done % (200 * kGigabyte / 1000) == 0) {
      test::LayFrameIds(chunk.data() + 12345);
    }
    const std::int64_t n =
        std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size()), size - done);
    file.Write(chunk.data(), n);
    done += n;
  }
}

double Seconds(const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[kRuns / 2];
}

void ReadLoop(const std::string& path) {
  static std::vector<std::uint8_t> buffer(WindowSize);
  File file = File::OpenShared(path);
  while (file.Read(buffer.data(), WindowSize) > 0) {
  }
}

class NullOutput final : public ScanOutput {
 public:
  std::int64_t Append(const std::uint8_t*, std::int64_t count) override { return count; }
};

using ScanFunction = ScanResult (*)(ScanSource&, ScanOutput&, std::int64_t, const ScanReport&);

std::int64_t Scan(const std::string& path, const std::string& outputPath, ScanFunction scan) {
  File file = File::OpenShared(path);
  FileScanSource source(file);
  const std::int64_t size = file.Size();
  const ScanReport report = [](std::int64_t, std::int64_t) {};
  if (outputPath.empty()) {
    NullOutput output;
    return scan(source, output, size, report).frames;
  }
  File out = File::CreateExclusive(outputPath);
  FileScanOutput output(out);
  return scan(source, output, size, report).frames;
}

double MBps(const std::string& path, double seconds) {
  return static_cast<double>(fs::file_size(path)) / seconds / 1e6;
}

// Peak resident memory of a process that scans path, in KiB.
long PeakKiB(const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    Scan(path, "", CopyFrames);
    _exit(0);
  }
  int status = 0;
  struct rusage usage {};
  wait4(child, &status, 0, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: scan_bench DIR [AVI]\n");
    return 2;
  }
  const std::string dir = argv[1];
  fs::create_directories(dir);
  const std::string foreign = dir + "/foreign.bin", frames = dir + "/frames.dv",
                    big = dir + "/sparse-4g.bin", out = dir + "/out.dv";
  Generate(foreign, kGigabyte, false);
  Generate(frames, kGigabyte / FrameSize * FrameSize, true);
  if (!fs::exists(big)) {
    File file = File::CreateExclusive(big);
    file.Truncate(4 * kGigabyte);
    const test::Bytes frame = test::MakeFrame(1);
    for (std::int64_t at : {std::int64_t{777}, 2 * kGigabyte + 5, 4 * kGigabyte - FrameSize - 3}) {
      file.SetPosition(at);
      file.Write(frame.data(), FrameSize);
    }
  }

  std::printf("foreign data, 1 GB (random bytes with a few frames)\n");
  ReadLoop(foreign);
  const double read = Seconds([&] { ReadLoop(foreign); });
  const double fast = Seconds([&] { Scan(foreign, "", CopyFrames); });
  const double literal = Seconds([&] { Scan(foreign, "", test::ReferenceCopyFrames); });
  std::printf("  read loop     %8.0f MB/s\n", MBps(foreign, read));
  std::printf("  fast scan     %8.0f MB/s\n", MBps(foreign, fast));
  std::printf("  reference     %8.0f MB/s\n", MBps(foreign, literal));
  std::printf("  ratio fast/read loop   %.2f\n", read / fast);
  std::printf("  ratio fast/reference   %.1f\n", literal / fast);

  std::printf("contiguous frames, 1 GB, written to a real file\n");
  ReadLoop(frames);
  const double copy = Seconds([&] {
    if (std::system(("cp " + frames + " " + out).c_str()) != 0) std::abort();
  });
  const double carve = Seconds([&] { Scan(frames, out, CopyFrames); });
  std::printf("  cp            %8.0f MB/s\n", MBps(frames, copy));
  std::printf("  fast scan     %8.0f MB/s\n", MBps(frames, carve));
  std::printf("  ratio fast/cp          %.2f\n", copy / carve);
  fs::remove(out);

  if (argc > 2) {
    const std::string avi = argv[2];
    std::printf("ffmpeg-made AVI, %.2f GB\n", static_cast<double>(fs::file_size(avi)) / 1e9);
    ReadLoop(avi);
    const double aviRead = Seconds([&] { ReadLoop(avi); });
    const double aviScan = Seconds([&] { Scan(avi, "", CopyFrames); });
    std::printf("  read loop     %8.0f MB/s\n", MBps(avi, aviRead));
    std::printf("  fast scan     %8.0f MB/s\n", MBps(avi, aviScan));
    std::printf("  ratio fast/read loop   %.2f\n", aviRead / aviScan);
  }

  const long small = PeakKiB(foreign), large = PeakKiB(big);
  std::printf(
      "peak resident memory: 1 GB source %ld KiB, 4 GB source %ld KiB, difference %ld KiB\n", small,
      large, large - small);
  return 0;
}
