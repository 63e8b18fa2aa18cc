// reference_carve 625-50|525-60 SOURCE OUTPUT: the window-by-window reference
// scan of tests/core, for comparing kelmarin-cli's outputs with.
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/files.h"
#include "tests/core/reference_scan.h"

namespace {

// Hands the scan's bytes to a stream and answers for each append with all or nothing: count while
// the stream is good, 0 once it has failed. A stream stays failed, so an output that main could
// not open refuses the first append too.
class StreamOutput final : public kelmarin::ScanOutput {
 public:
  explicit StreamOutput(std::ofstream& out) : out_(out) {}
  std::int64_t Append(const std::uint8_t* from, std::int64_t count) override {
    out_.write(reinterpret_cast<const char*>(from), count);
    return out_ ? count : 0;
  }

 private:
  std::ofstream& out_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace kelmarin;
  if (argc != 4) {
    std::fprintf(stderr, "usage: reference_carve 625-50|525-60 SOURCE OUTPUT\n");
    return 2;
  }
  ScanOptions options;
  options.system = std::strcmp(argv[1], "525-60") == 0 ? DvSystem::Dv525_60 : DvSystem::Dv625_50;
  File source = File::OpenShared(argv[2]);
  if (!source.IsOpen()) return 1;
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  FileScanSource in(source);
  StreamOutput output(out);
  const ScanOutcome result = test::ReferenceCopyFrames(
      in, output, source.Size(), [](std::int64_t, std::int64_t) {}, options);
  std::printf("%lld\n", static_cast<long long>(result.frames));
  // The frame count is printed even after a failed read or write, so a caller has to look at the
  // exit status too: 2 for wrong usage, 1 for a failure.
  return result.readFailed || result.writeFailed ? 1 : 0;
}
