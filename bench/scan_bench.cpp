// scan_bench DIR [AVI]: times the scan on about 1 GB of generated data in DIR
// (made on first use) and prints MB/s and ratios to baselines measured in the
// same run: a plain read loop, the window-by-window reference, and cp.
// Every figure is the median of five runs with a warm page cache.
// scan_bench --peak FILE scans FILE and prints its peak resident memory.
// scan_bench --cli KELMARIN_CLI DIR times the whole program, writing, on
// about 2 GB of random bytes with a few frames against the faster of two
// plain read loops, on 1 GB of contiguous frames as a dry run against them and
// writing against dd conv=fsync, and measures its peak resident memory on a
// 1 GB and a 4 GB source. scan_bench --read-loop FILE BYTES is such a read
// loop as a process. scan_bench --metadata DIR [AVI] times the scan
// of frame-dense material with and without reading what each frame says about
// itself.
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

#include "cli/recordings.h"
#include "core/recover.h"
#include "core/scan_internal.h"
#include "platform/files.h"
#include "tests/core/dv_synth.h"
#include "tests/core/reference_scan.h"

namespace fs = std::filesystem;
using namespace kelmarin;

namespace {

constexpr std::int64_t Gigabyte = 1'000'000'000;
constexpr int Runs = 5;

// A file made anew in place of whatever stood at path.
File Recreate(const std::string& path) {
  fs::remove(path);
  return File::CreateNew(path);
}

// Random bytes with a few frames, or nothing but frames.
void Generate(const std::string& path, std::int64_t size, bool contiguous) {
  if (fs::exists(path) && static_cast<std::int64_t>(fs::file_size(path)) == size) return;
  std::printf("generating %s\n", path.c_str());
  File file = Recreate(path);
  std::vector<std::uint8_t> chunk(64 * FrameSize);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::int64_t done = 0; done < size;) {
    for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      std::memcpy(chunk.data() + i, &state, 8);
    }
    if (contiguous) {
      for (std::size_t f = 0; f < 64; ++f) test::LayFrameIds(chunk.data() + f * FrameSize);
    } else if (done % (200 * Gigabyte / 1000) == 0) {
      test::LayFrameIds(chunk.data() + 12345);
    }
    const std::int64_t n =
        std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size()), size - done);
    file.Write(chunk.data(), n);
    done += n;
  }
}

// 4 GB of zeros, costing a few KB of disk, with three frames far apart.
void GenerateSparse4G(const std::string& path) {
  if (fs::exists(path)) return;
  File file = Recreate(path);
  file.Truncate(4 * Gigabyte);
  const test::Bytes frame = test::MakeFrame(1);
  for (std::int64_t at : {std::int64_t{777}, 2 * Gigabyte + 5, 4 * Gigabyte - FrameSize - 3}) {
    file.SetPosition(at);
    file.Write(frame.data(), FrameSize);
  }
}

// Median seconds of each work over Runs rounds. The works take turns within
// a round so that a noisy spell of the machine hits all of them alike;
// prepare runs untimed before each.
std::vector<double> Medians(
    const std::vector<std::function<void()>>& works, const std::function<void()>& prepare = [] {}) {
  std::vector<std::vector<double>> times(works.size());
  for (int round = 0; round < Runs; ++round) {
    for (std::size_t w = 0; w < works.size(); ++w) {
      prepare();
      const auto start = std::chrono::steady_clock::now();
      works[w]();
      times[w].push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }
  std::vector<double> medians;
  for (std::vector<double>& t : times) {
    std::sort(t.begin(), t.end());
    medians.push_back(t[Runs / 2]);
  }
  return medians;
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

// The bytes [begin, begin + size) of a file as a source of their own.
class PieceSource final : public ScanSource {
 public:
  PieceSource(File& file, std::int64_t begin, std::int64_t size)
      : file_(file), begin_(begin), size_(size) {}
  bool SetPosition(std::int64_t position) override {
    position_ = position;
    return file_.SetPosition(begin_ + position);
  }
  std::int64_t Read(std::uint8_t* into, std::int64_t count) override {
    count = std::min(count, size_ - position_);
    if (count <= 0) return 0;
    const std::int64_t got = file_.Read(into, count);
    if (got > 0) position_ += got;
    return got;
  }

 private:
  File& file_;
  std::int64_t begin_, size_, position_ = 0;
};

// The scan of a piece of a file, as kelmarin-cli runs it when reading is set:
// each frame's metadata read by the frame test, a sequence at a time, and
// logged on its way to the output; otherwise the scan alone.
std::int64_t ScanPiece(File& file, std::int64_t begin, std::int64_t size, bool reading) {
  PieceSource source(file, begin, size);
  if (!source.SetPosition(0)) return -1;
  NullOutput null;
  const ScanReport report = [](std::int64_t, std::int64_t) {};
  if (!reading) return CopyFrames(source, null, size, report).frames;
  cli::FrameLog log(null, DvSystem::Dv625_50);
  ScanOptions options;
  log.Attach(options);
  options.frameWritten = [&](std::int64_t at) { log.Placed(at); };
  return CopyFrames(source, log, size, report, options).frames;
}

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
  File out = Recreate(outputPath);
  FileScanOutput output(out);
  return scan(source, output, size, report).frames;
}

double MBps(const std::string& path, double seconds) {
  return static_cast<double>(fs::file_size(path)) / seconds / 1e6;
}

// Peak resident memory of a fresh process that scans path, in KiB. The
// process reads its own high-water mark, which starts anew at exec.
long PeakKiB(const std::string& path) {
  const std::string self = fs::read_symlink("/proc/self/exe");
  FILE* child = popen(("'" + self + "' --peak '" + path + "'").c_str(), "r");
  long kib = -1;
  if (child == nullptr || std::fscanf(child, "%ld", &kib) != 1) std::abort();
  pclose(child);
  return kib;
}

long OwnPeakKiB() {
  FILE* status = std::fopen("/proc/self/status", "r");
  char line[256];
  long kib = -1;
  while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld", &kib) == 1) break;
  }
  if (status != nullptr) std::fclose(status);
  return kib;
}

// Runs the program to its end and returns its peak resident memory in KiB.
long RunProgram(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0]);
    std::abort();
  }
  return usage.ru_maxrss;
}

// A plain read loop as a process of its own, reading chunk bytes at a time.
void ReadLoopProcess(const std::string& path, std::int64_t chunk) {
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(chunk));
  File file = File::OpenShared(path);
  while (file.Read(buffer.data(), chunk) > 0) {
  }
}

double Seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The program against a baseline, in pairs that take turns at going first:
// the median of the pairs' ratios (baseline time over the program's), each
// pair's two runs close together in time. prepare runs untimed before each.
struct Paired {
  double ratio;
  double baseline;  // median seconds
  double program;
};
Paired Pairs(const std::function<double()>& baseline, const std::function<void()>& program,
             const std::function<void()>& prepare) {
  constexpr int Pairs = 9;
  std::vector<double> ratios, base, own;
  for (int pair = 0; pair < Pairs; ++pair) {
    double b = 0, p = 0;
    if (pair % 2 == 0) {
      prepare();
      b = baseline();
      prepare();
      p = Seconds(program);
    } else {
      prepare();
      p = Seconds(program);
      prepare();
      b = baseline();
    }
    ratios.push_back(b / p);
    base.push_back(b);
    own.push_back(p);
  }
  for (std::vector<double>* v : {&ratios, &base, &own}) std::sort(v->begin(), v->end());
  return {ratios[Pairs / 2], base[Pairs / 2], own[Pairs / 2]};
}

void CliBench(const std::string& cli, const std::string& dir) {
  const std::string foreign2 = dir + "/foreign-2g.bin", foreign1 = dir + "/foreign.bin",
                    frames = dir + "/frames.dv", big = dir + "/sparse-4g.bin",
                    out = dir + "/cli-out";
  fs::create_directories(out);
  Generate(foreign2, 2 * Gigabyte, false);
  Generate(foreign1, Gigabyte, false);
  Generate(frames, Gigabyte / FrameSize * FrameSize, true);
  GenerateSparse4G(big);
  const std::string self = fs::read_symlink("/proc/self/exe");
  auto restore = [&](const std::string& source, bool dryRun) {
    std::vector<std::string> arguments = {cli, "-q", "-f", "-o", out, "--progress", "never"};
    if (dryRun) arguments.push_back("-n");
    arguments.push_back(source);
    return RunProgram(arguments);
  };
  // A process costs some milliseconds to start here, a good part of a run
  // over a cached file: each read loop runs as a process of its own as well.
  // The faster of the two stands for reading.
  auto readLoop = [&](const std::string& source) {
    const double window = Seconds([&] { RunProgram({self, "--read-loop", source, "288000"}); });
    const double mebibyte = Seconds([&] { RunProgram({self, "--read-loop", source, "1048576"}); });
    return std::min(window, mebibyte);
  };
  // Each written run begins with nothing of the last one left to write back.
  auto clean = [&] {
    fs::remove_all(out);
    fs::create_directories(out);
    sync();
  };
  auto show = [](const char* title, const std::string& source, const Paired& p,
                 const char* baseline, const char* target) {
    std::printf("%s, %.2f GB, cached\n", title, static_cast<double>(fs::file_size(source)) / 1e9);
    std::printf("  %-22s %8.0f MB/s\n", baseline, MBps(source, p.baseline));
    std::printf("  %-22s %8.0f MB/s\n", "kelmarin-cli", MBps(source, p.program));
    std::printf("  ratio kelmarin-cli/%s   %.2f   (median of 9 pairs; target %s)\n", baseline,
                p.ratio, target);
  };
  ReadLoop(foreign2);
  show("kelmarin-cli writing, random bytes with a few frames", foreign2,
       Pairs([&] { return readLoop(foreign2); }, [&] { restore(foreign2, false); }, clean),
       "read loop", "0.95 or more");
  ReadLoop(frames);
  show("kelmarin-cli -n, contiguous frames", frames,
       Pairs([&] { return readLoop(frames); }, [&] { restore(frames, true); }, [] {}),
       "read loop", "0.9 or more");
  const std::string copy = out + "/copy.dv";
  show("kelmarin-cli writing, contiguous frames", frames,
       Pairs(
           [&] {
             return Seconds([&] {
               RunProgram({"/bin/dd", "if=" + frames, "of=" + copy, "bs=1M", "conv=fsync",
                           "status=none"});
             });
           },
           [&] { restore(frames, false); }, clean),
       "dd conv=fsync", "1.0 or more");
  const long small = restore(foreign1, false), large = restore(big, false);
  std::printf(
      "kelmarin-cli peak resident memory: 1 GB source %ld KiB, 4 GB source %ld KiB, difference %ld "
      "KiB\n",
      small, large, large - small);
  fs::remove_all(out);
}

// The cost of the metadata on the scan, in percent of the scan alone; both
// read from the page cache and write nothing, so that nothing else hides it.
// The cost is a few percent, and on a shared machine a spell of other work
// moves the time of a whole scan by as much: scanning the whole source first
// one way, then the other, 31 times over, the median of those ratios still
// moved by four points from one run to the next. So the two scans take
// turns on each tenth of the source, which times them under nearly the same
// conditions and gives ten times the ratios. A frame that a piece's end cuts
// is lost to both scans alike.
void MetadataBench(const std::string& path, const char* title) {
  constexpr int Rounds = 31;
  constexpr int Pieces = 10;
  File file = File::OpenShared(path);
  const std::int64_t size = file.Size();
  std::printf("%s, %.2f GB, cached, nothing written\n", title, static_cast<double>(size) / 1e9);
  ReadLoop(path);
  const std::int64_t piece = size / Pieces;
  auto seconds = [&](std::int64_t begin, bool reading) {
    const auto start = std::chrono::steady_clock::now();
    if (ScanPiece(file, begin, piece, reading) < 0) {
      std::fprintf(stderr, "scan_bench: %s: cannot read\n", path.c_str());
      std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> ratio;
  double plain = 0, reading = 0;
  for (int round = 0; round < Rounds; ++round) {
    for (int p = 0; p < Pieces; ++p) {
      const std::int64_t begin = p * piece;
      double alone, read;
      if ((round + p) % 2 == 0) {
        alone = seconds(begin, false);
        read = seconds(begin, true);
      } else {
        read = seconds(begin, true);
        alone = seconds(begin, false);
      }
      plain += alone;
      reading += read;
      ratio.push_back(read / alone);
    }
  }
  std::sort(ratio.begin(), ratio.end());
  const std::size_t n = ratio.size();
  const double scanned = static_cast<double>(piece) * Pieces * Rounds;
  std::printf("  scan                       %8.0f MB/s\n", scanned / plain / 1e6);
  std::printf("  scan reading metadata      %8.0f MB/s\n", scanned / reading / 1e6);
  std::printf("  cost of the metadata       %+7.1f %%   (target 5 %% or less)\n",
              (ratio[n / 2] - 1) * 100);
  std::printf(
      "    the median of %zu pieces; middle half %+.1f to %+.1f %%, all the time %+.1f %%\n", n,
      (ratio[n / 4] - 1) * 100, (ratio[3 * n / 4] - 1) * 100, (reading / plain - 1) * 100);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--metadata") == 0) {
    const std::string frames = std::string(argv[2]) + "/frames.dv";
    fs::create_directories(argv[2]);
    Generate(frames, Gigabyte / FrameSize * FrameSize, true);
    MetadataBench(frames, "contiguous frames");
    if (argc > 3) MetadataBench(argv[3], "ffmpeg-made AVI");
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--read-loop") == 0) {
    ReadLoopProcess(argv[2], std::atoll(argv[3]));
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--cli") == 0) {
    CliBench(argv[2], argv[3]);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--peak") == 0) {
    Scan(argv[2], "", CopyFrames);
    std::printf("%ld\n", OwnPeakKiB());
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: scan_bench DIR [AVI] | --metadata DIR [AVI] | --peak FILE | --cli "
                 "KELMARIN_CLI DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  fs::create_directories(dir);
  const std::string foreign = dir + "/foreign.bin", frames = dir + "/frames.dv",
                    big = dir + "/sparse-4g.bin", out = dir + "/out.dv";
  Generate(foreign, Gigabyte, false);
  Generate(frames, Gigabyte / FrameSize * FrameSize, true);
  GenerateSparse4G(big);

  std::printf("foreign data, 1 GB (random bytes with a few frames)\n");
  ReadLoop(foreign);
  const std::vector<double> foreignTimes =
      Medians({[&] { ReadLoop(foreign); }, [&] { Scan(foreign, "", CopyFrames); },
               [&] { Scan(foreign, "", test::ReferenceCopyFrames); }});
  const double read = foreignTimes[0], fast = foreignTimes[1], literal = foreignTimes[2];
  std::printf("  read loop     %8.0f MB/s\n", MBps(foreign, read));
  std::printf("  fast scan     %8.0f MB/s\n", MBps(foreign, fast));
  std::printf("  reference     %8.0f MB/s\n", MBps(foreign, literal));
  std::printf("  ratio fast/read loop   %.2f\n", read / fast);
  std::printf("  ratio fast/reference   %.1f\n", literal / fast);

#if defined(__SSE2__)
  {
    // The search by itself, window after window, on data already in memory.
    std::vector<std::uint8_t> data(100 * FrameSize * 10);
    File file = File::OpenShared(foreign);
    file.Read(data.data(), static_cast<std::int64_t>(data.size()));
    auto searchAll = [&](std::int64_t (*find)(const std::uint8_t*, std::int64_t, DvSystem)) {
      std::int64_t found = 0;
      for (std::size_t at = 0; at + WindowSize <= data.size(); at += FrameSize) {
        found += find(data.data() + at, FrameSize, DvSystem::Dv625_50) >= 0;
      }
      if (found < 0) std::abort();
    };
    const std::vector<double> searchTimes = Medians(
        {[&] { searchAll(detail::FindFrameScalar); }, [&] { searchAll(detail::FindFrameSse2); }});
    const double scalar = searchTimes[0], sse2 = searchTimes[1];
    std::printf("  search alone, scalar %8.0f MB/s\n",
                static_cast<double>(data.size()) / scalar / 1e6);
    std::printf("  search alone, SSE2   %8.0f MB/s\n",
                static_cast<double>(data.size()) / sse2 / 1e6);
  }
#endif

  std::printf("contiguous frames, 1 GB, written to a real file\n");
  ReadLoop(frames);
  // Each run writes a new file, with nothing of the last one left to write back.
  const std::vector<double> writeTimes =
      Medians({[&] {
                 if (std::system(("cp " + frames + " " + out).c_str()) != 0) std::abort();
               },
               [&] { Scan(frames, out, CopyFrames); }},
              [&] {
                fs::remove(out);
                sync();
              });
  const double copy = writeTimes[0], carve = writeTimes[1];
  std::printf("  cp            %8.0f MB/s\n", MBps(frames, copy));
  std::printf("  fast scan     %8.0f MB/s\n", MBps(frames, carve));
  std::printf("  ratio fast/cp          %.2f\n", copy / carve);
  fs::remove(out);
  MetadataBench(frames, "contiguous frames");

  if (argc > 2) {
    const std::string avi = argv[2];
    std::printf("ffmpeg-made AVI, %.2f GB\n", static_cast<double>(fs::file_size(avi)) / 1e9);
    ReadLoop(avi);
    const std::vector<double> aviTimes =
        Medians({[&] { ReadLoop(avi); }, [&] { Scan(avi, "", CopyFrames); }});
    const double aviRead = aviTimes[0], aviScan = aviTimes[1];
    std::printf("  read loop     %8.0f MB/s\n", MBps(avi, aviRead));
    std::printf("  fast scan     %8.0f MB/s\n", MBps(avi, aviScan));
    std::printf("  ratio fast/read loop   %.2f\n", aviRead / aviScan);
    MetadataBench(avi, "ffmpeg-made AVI");
  }

  const long small = PeakKiB(foreign), large = PeakKiB(big);
  std::printf(
      "peak resident memory: 1 GB source %ld KiB, 4 GB source %ld KiB, difference %ld KiB\n", small,
      large, large - small);
  return 0;
}
