#include "Morvantel.Cli.Daemon/Pty/PtyChunkArena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace morvantel::daemon {
namespace {

PtyChunk Read(PtyChunkArena& arena, std::string_view text) {
  auto room = arena.Reserve(text.size());
  EXPECT_EQ(room.size(), text.size());
  std::memcpy(room.data(), text.data(), text.size());
  return arena.Commit(text.size());
}

TEST(PtyChunkArena, ChunksKeepTheirBytesWhileLaterReadsFillTheirBlockAndTheNext) {
  PtyChunkArena arena(1024);
  std::vector<PtyChunk> chunks;
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) {
    texts.push_back("read " + std::to_string(i) + ";");
    chunks.push_back(Read(arena, texts.back()));
  }
  // A reservation left unused is not a chunk: the next one gets the same room.
  auto unused = arena.Reserve(64);
  std::fill(unused.begin(), unused.end(), std::byte{'#'});
  chunks.push_back(Read(arena, "last"));
  texts.push_back("last");

  std::size_t joinable = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].Chars(), texts[i]) << i;
    if (i > 0 && chunks[i - 1].IsFollowedBy(chunks[i])) ++joinable;
  }
  // Every read followed its predecessor except where a new block began.
  EXPECT_GE(joinable, chunks.size() - 1 - 3);
  EXPECT_LT(joinable, chunks.size() - 1);
}

TEST(PtyChunkArena, OnlyNeighboursInOneBlockJoin) {
  PtyChunkArena arena(1024);
  const auto a = Read(arena, "abc");
  const auto b = Read(arena, "def");
  const auto own = PtyChunk::CopyOf(std::string_view("ghi"));
  EXPECT_TRUE(a.IsFollowedBy(b));
  EXPECT_FALSE(b.IsFollowedBy(a));
  EXPECT_FALSE(a.IsFollowedBy(a));
  EXPECT_FALSE(b.IsFollowedBy(own));
  EXPECT_FALSE(a.IsFollowedBy(PtyChunk()));
  const auto joined = a.JoinedWith(b);
  EXPECT_EQ(joined.Chars(), "abcdef");
  EXPECT_EQ(joined.Data(), a.Data());
}

struct RoomCase {
  const char* name;
  std::size_t used;  // bytes of the block already read into
  std::size_t ask;
  std::size_t room;
  bool sameBlock;
};

void PrintTo(const RoomCase& c, std::ostream* os) {
  *os << c.name;
}

class PtyChunkArenaRoom : public ::testing::TestWithParam<RoomCase> {};

TEST_P(PtyChunkArenaRoom, ShrinksNearTheBlockEndUntilTooSmallForARead) {
  const auto& c = GetParam();
  PtyChunkArena arena(2048);
  const auto before = Read(arena, std::string(c.used, 'u'));
  auto room = arena.Reserve(c.ask);
  EXPECT_EQ(room.size(), c.room);
  room[0] = std::byte{'n'};
  const auto next = arena.Commit(1);
  EXPECT_EQ(before.IsFollowedBy(next), c.sameBlock);
  EXPECT_EQ(before.Chars(), std::string(c.used, 'u'));
}

INSTANTIATE_TEST_SUITE_P(Reserve, PtyChunkArenaRoom,
                         ::testing::Values(RoomCase{"WholeRoomInside", 1000, 1000, 1000, true},
                                           RoomCase{"ShortNearTheEnd", 1500, 1000, 548, true},
                                           RoomCase{"NewBlockBelowTheSmallestRead", 1600, 1000, 1000, false},
                                           RoomCase{"SmallAskFitsASmallRest", 2040, 8, 8, true},
                                           RoomCase{"FullBlock", 2048, 8, 8, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvantel::daemon
