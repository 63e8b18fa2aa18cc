/*
 * Checks three path functions against exact Windows path strings. The doubled backslash that
 * OutputPathFor yields for a drive root is also the first input of the ExtendedLengthPath table,
 * which expects it reduced to one.
 */
#include <gtest/gtest.h>

#include "platform/paths.h"

namespace kelmarin {
namespace {

// Only a dot in the file name starts an extension: a.b.avi becomes a.b.dv, while D:\dir.d\noext
// just gains .dv.
TEST(OutputPathFor, KeepsTheFolderTextAndReplacesTheExtension) {
  struct Case {
    const char* folder;
    const char* source;
    const char* expected;
  };
  const Case cases[] = {
      {"C:\\", "D:\\video\\clip.avi", "C:\\\\clip.dv"},
      {"C:\\out", "D:\\video\\a.b.avi", "C:\\out\\a.b.dv"},
      {"C:\\out", "D:\\video\\noext", "C:\\out\\noext.dv"},
      {"C:\\out", "D:\\video\\clip.DV", "C:\\out\\clip.dv"},
      {"C:\\out", "D:\\dir.d\\noext", "C:\\out\\noext.dv"},
      {"C:\\out", "D:clip.mov", "C:\\out\\clip.dv"},
      {"C:\\out", "Z:\\tmp\\видео.avi", "C:\\out\\видео.dv"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OutputPathFor(c.folder, c.source), c.expected) << c.source;
  }
}

TEST(ExtractFileName, TakesThePartAfterTheLastSeparatorOrDrive) {
  EXPECT_EQ(ExtractFileName("C:\\a\\b.avi"), "b.avi");
  EXPECT_EQ(ExtractFileName("C:b.avi"), "b.avi");
  EXPECT_EQ(ExtractFileName("b.avi"), "b.avi");
  EXPECT_EQ(ExtractFileName("C:\\a\\"), "");
}

// Windows doesn't normalise paths behind \\?\, so slashes, "." and ".." must be resolved
// beforehand, while trailing dots and names like COM1 survive.
TEST(ExtendedLengthPath, KeepsEveryNameAndTidiesOnlyTheSeparators) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"C:\\\\clip.dv", "\\\\?\\C:\\clip.dv"},
      {"Z:\\tmp\\trailing dot.", "\\\\?\\Z:\\tmp\\trailing dot."},
      {"Z:\\tmp\\space \\nul.avi", "\\\\?\\Z:\\tmp\\space \\nul.avi"},
      {"Z:\\tmp\\COM1", "\\\\?\\Z:\\tmp\\COM1"},
      {"c:/out/./a/../b.dv", "\\\\?\\c:\\out\\b.dv"},
      {"C:\\", "\\\\?\\C:\\"},
      {"\\\\server\\share\\x.avi", "\\\\?\\UNC\\server\\share\\x.avi"},
      {"\\\\?\\Z:\\a.\\..\\b", "\\\\?\\Z:\\a.\\..\\b"},
      {"\\\\.\\PhysicalDrive0", "\\\\.\\PhysicalDrive0"},
      {"relative\\clip.avi", ""},
      {"C:clip.avi", ""},
      {"\\rooted.avi", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtendedLengthPath(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace kelmarin
