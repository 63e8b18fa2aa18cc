// dvscan SOURCE OUTPUT: the frame recovery without the window, for tests and
// for looking at files by hand. Exit status 0 when every byte was read and
// every frame written.
#include <cstdio>

#include "core/recover.h"
#include "platform/files.h"

int main(int argc, char** argv) {
  using namespace kelmarin;
  if (argc != 3) {
    std::fprintf(stderr, "usage: dvscan SOURCE OUTPUT\n");
    return 2;
  }
  File source = File::OpenShared(argv[1]);
  if (!source.IsOpen()) {
    std::fprintf(stderr, "dvscan: cannot open %s (error %u)\n", argv[1], source.Error());
    return 1;
  }
  File output = File::CreateExclusive(argv[2]);
  if (!output.IsOpen()) {
    std::fprintf(stderr, "dvscan: cannot create %s (error %u)\n", argv[2], output.Error());
    return 1;
  }
  FileScanSource in(source);
  FileScanOutput out(output);
  const ScanResult result = CopyFrames(in, out, source.Size(), [](std::int64_t, std::int64_t) {});
  std::printf("%lld frames\n", static_cast<long long>(result.frames));
  if (result.writeFailed) std::fprintf(stderr, "dvscan: writing %s failed\n", argv[2]);
  if (result.readFailed) std::fprintf(stderr, "dvscan: part of %s could not be read\n", argv[1]);
  return result.writeFailed || result.readFailed ? 1 : 0;
}
