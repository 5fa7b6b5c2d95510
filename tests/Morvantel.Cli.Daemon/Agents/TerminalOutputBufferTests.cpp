#include "Morvantel.Cli.Daemon/Agents/TerminalOutputBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "Morvantel.Cli.Daemon/Pty/PtyChunkArena.h"
#include "Morvantel.Cli.Daemon/Pty/PtyOptions.h"

namespace morvantel::daemon {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kLimit = TerminalOutputBuffer::OutputBufferLimit;

// Writes numbered output, so that which bytes are held (and in what order) shows in the bytes themselves.
class OutputWriter {
 public:
  enum class Source { OwnAllocation, Arena };
  explicit OutputWriter(Source source) : source_(source) {}

  // One read of `size` bytes; near the end of an arena's block it comes back short, as a real read does, and
  // the rest follows as the next chunk.
  void Write(TerminalOutputBuffer& buffer, std::size_t size) {
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i)
      bytes.push_back(static_cast<char>('a' + (written_.size() + i) % 23));
    written_.append(bytes);
    if (source_ == Source::OwnAllocation) return buffer.Append(PtyChunk::CopyOf(bytes));
    for (std::size_t done = 0; done < size;) {
      auto room = arena_.Reserve(size - done);
      std::memcpy(room.data(), bytes.data() + done, room.size());
      done += room.size();
      buffer.Append(arena_.Commit(room.size()));
    }
  }
  // The last `count` bytes written.
  std::string Tail(std::size_t count) const { return written_.substr(written_.size() - count); }

 private:
  Source source_;
  PtyChunkArena arena_;
  std::string written_;
};

std::string Joined(const std::vector<PtyChunk>& chunks) {
  std::string text;
  for (const auto& chunk : chunks) text.append(chunk.Chars());
  return text;
}

struct Run {
  std::size_t size;
  std::size_t count;
};

struct BufferCase {
  const char* name;
  OutputWriter::Source source;
  std::vector<Run> appends;
  // The sizes of the chunks held afterwards; empty: check the bound and the entry count only.
  std::vector<std::size_t> heldSizes;
};

void PrintTo(const BufferCase& c, std::ostream* os) {
  *os << c.name;
}

class TerminalOutputBufferCases : public ::testing::TestWithParam<BufferCase> {};

TEST_P(TerminalOutputBufferCases, HoldsTheNewestOutputWithinTheBound) {
  const auto& c = GetParam();
  OutputWriter writer(c.source);
  TerminalOutputBuffer buffer;
  for (const auto& run : c.appends)
    for (std::size_t i = 0; i < run.count; ++i) writer.Write(buffer, run.size);

  const auto held = buffer.GetAll();
  std::size_t total = 0;
  for (const auto& chunk : held) total += chunk.Size();
  EXPECT_EQ(total, buffer.Total());
  // Oldest first, nothing lost in between, and the newest bytes always there.
  EXPECT_TRUE(Joined(held) == writer.Tail(total));
  if (!c.heldSizes.empty()) {
    std::vector<std::size_t> sizes;
    for (const auto& chunk : held) sizes.push_back(chunk.Size());
    EXPECT_EQ(sizes, c.heldSizes);
  } else {
    // Reads that continue each other in one arena block are held joined, up to one read's size: on average
    // more than half of one per chunk, whatever the read size.
    EXPECT_LE(total, kLimit);
    EXPECT_GT(total, kLimit - kPtyReadChunkSize);
    EXPECT_LE(held.size(), 2 * kLimit / kPtyReadChunkSize);
    for (const auto& chunk : held) EXPECT_LE(chunk.Size(), kPtyReadChunkSize);
  }
}

using Source = OutputWriter::Source;
INSTANTIATE_TEST_SUITE_P(
    Appends, TerminalOutputBufferCases,
    ::testing::Values(
        BufferCase{"ExactlyTheLimitIsKept", Source::OwnAllocation, {{kMiB, 2}}, {kMiB, kMiB}},
        BufferCase{"OneByteOverDropsTheOldest", Source::OwnAllocation, {{kMiB, 2}, {1, 1}}, {kMiB, 1}},
        BufferCase{"AnOversizedChunkIsKeptAlone", Source::OwnAllocation, {{1, 1}, {3 * kMiB, 1}}, {3 * kMiB}},
        BufferCase{"TheNextAppendDropsAnOversizedChunk", Source::OwnAllocation, {{3 * kMiB, 1}, {1, 1}}, {1}},
        BufferCase{"ManyTinySeparateChunksFillItExactly",
                   Source::OwnAllocation,
                   {{16, kLimit / 16 + 1000}},
                   std::vector<std::size_t>(kLimit / 16, 16)},
        BufferCase{"ManyTinyReadsAreHeldAsFewChunks", Source::Arena, {{16, kLimit / 16 + 1000}}, {}},
        BufferCase{"ReadsOfEverySizeFromOneArena", Source::Arena, {{7, 5000}, {4096, 600}, {100, 9000}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TerminalOutputBuffer, SnapshotSharesTheBytesAndIgnoresLaterAppends) {
  TerminalOutputBuffer buffer;
  auto first = PtyChunk::CopyOf(std::string(kMiB, 'x'));
  buffer.Append(first);
  const auto snapshot = buffer.GetAll();
  buffer.Append(PtyChunk::CopyOf(std::string(kMiB, 'y')));
  buffer.Append(PtyChunk::CopyOf(std::string(kMiB, 'z')));

  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].Data(), first.Data());
  EXPECT_EQ(snapshot[0].Chars(), std::string(kMiB, 'x'));
  EXPECT_EQ(buffer.GetAll().size(), 2u);
}

TEST(TerminalOutputBuffer, ReadTailCutsAcrossChunksFromTheEnd) {
  TerminalOutputBuffer buffer;
  for (const char* text : {"first ", "second ", "third"}) buffer.Append(PtyChunk::CopyOf(std::string(text)));
  EXPECT_EQ(buffer.ReadTail(0), "");
  EXPECT_EQ(buffer.ReadTail(5), "third");
  EXPECT_EQ(buffer.ReadTail(9), "ond third");
  EXPECT_EQ(buffer.ReadTail(1000), "first second third");
  EXPECT_EQ(TerminalOutputBuffer().ReadTail(10), "");
}

}  // namespace
}  // namespace morvantel::daemon
