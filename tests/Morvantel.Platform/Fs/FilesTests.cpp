/*
 * Checks the whole-file helpers. ReadFile and WriteFile move exact bytes. TryReadFile and
 * TryReadTextFile turn only a path that is not there into nullopt. The text readers drop one
 * leading UTF-8 byte order mark, and WriteFile adds none. Each test makes its own temporary
 * directory, so nothing carries over from one test to another.
 */
#include "Morvantel.Platform/Fs/Files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Morvantel.Platform/Core/Errors.h"
#include "Support/TempDir.h"

namespace morvantel::platform::fs {
namespace {

TEST(Files, ReadsAndWritesExactBytes) {
  testing::TempDir dir;
  // The explicit length of 29 keeps the embedded NUL and every byte after it; built from the
  // literal alone, the string would end at the NUL.
  const std::string bytes("nul\0byte \xFF\xFE invalid \xC3\xA9 text\n", 29);
  const auto path = dir / "data.bin";
  WriteFile(path, bytes);
  EXPECT_EQ(ReadFile(path), bytes);
  EXPECT_EQ(TryReadFile(path), bytes);

  WriteFile(path, "short");  // truncates the longer content
  EXPECT_EQ(ReadFile(path), "short");

  // The size is 300 KiB plus 7 bytes, so a reader that stopped after one chunk, or dropped the odd
  // tail, would give back a shorter string.
  const std::string big(300 * 1024 + 7, 'x');  // more than one read
  WriteFile(path, big);
  EXPECT_EQ(ReadFile(path), big);
}

TEST(Files, NewFilesGetTheModeAndExistingOnesKeepTheirs) {
  testing::TempDir dir;
  const auto path = dir / "pid";
  // The mode is used only when WriteFile creates the file: after the chmod to 0640 below, a second
  // write leaves 0640 in place.
  WriteFile(path, "1", 0600);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  WriteFile(path, "2", 0600);
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(Files, MissingFilesAreNothingForTryReadButAnErrorForRead) {
  testing::TempDir dir;
  EXPECT_EQ(TryReadFile(dir / "absent.json"), std::nullopt);
  EXPECT_EQ(TryReadTextFile(dir / "absent" / "deeper.json"), std::nullopt);
  const auto file = dir.Write("file", "x");
  // A path below a regular file fails with ENOTDIR, and TryReadFile treats that like a missing
  // file.
  EXPECT_EQ(TryReadFile(file / "below-a-file"), std::nullopt);  // ENOTDIR

  try {
    ReadFile(dir / "absent.json");
    FAIL() << "expected IoError";
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot open '" + (dir / "absent.json").string() + "': No such file or directory");
  }
  // Other failures are errors for TryRead too.
  EXPECT_THROW(TryReadFile(dir.Path()), IoError);  // a folder: read() gives EISDIR
  // WriteFile creates no missing parent folder, so a write below the absent "absent" throws.
  EXPECT_THROW(WriteFile(dir / "absent" / "x", "y"), IoError);
}

TEST(Files, TextReadersDropOneLeadingByteOrderMarkAndWritersNeverAddOne) {
  testing::TempDir dir;
  // Two three-byte marks come before "{}", so 8 bytes are on disk. The text readers drop only the
  // first mark and leave 5 bytes, while ReadFile keeps all 8.
  const auto withBom = dir.Write("bom.json", "\xEF\xBB\xBF\xEF\xBB\xBF{}");
  EXPECT_EQ(ReadTextFile(withBom), "\xEF\xBB\xBF{}");
  EXPECT_EQ(TryReadTextFile(withBom), "\xEF\xBB\xBF{}");
  EXPECT_EQ(ReadFile(withBom).size(), 8u);

  const auto written = dir / "out.json";
  WriteFile(written, "{\"a\":1}");
  EXPECT_EQ(ReadFile(written), "{\"a\":1}");

  EXPECT_EQ(StripUtf8Bom("\xEF\xBB\xBFx"), "x");
  // Two of the mark's three bytes are no mark, so the input comes back unchanged.
  EXPECT_EQ(StripUtf8Bom("\xEF\xBBx"), "\xEF\xBBx");
  EXPECT_EQ(StripUtf8Bom(""), "");
}

}  // namespace
}  // namespace morvantel::platform::fs
