/*
 * Checks how BuildEnvironmentBlock merges inherited "NAME=value" entries with removed names and
 * new settings, and that it throws SpawnError for names that cannot stand alone.
 */
#include "Morvantel.Platform/Process/EnvironmentBlock.h"

#include <gtest/gtest.h>

#include <array>

#include "Morvantel.Platform/Process/SpawnError.h"

namespace morvantel::platform::process {
namespace {

using Set = std::vector<std::pair<std::string, std::string>>;

TEST(BuildEnvironmentBlock, DropsTheRemovedNamesThenSetsInPlaceOrAppendsInOrder) {
  const std::vector<std::string_view> inherited = {"HOME=/home/u", "SECRET=s", "BROKEN",
                                                   "EMPTY=", "Secret=k"};
  const std::array<std::string_view, 1> removed = {"SECRET"};
  struct Case {
    const char* name;
    Set set;
    std::vector<std::string> expected;
  };
  // In the second case ZED is appended where it was first set but keeps its last value, 2; SECRET,
  // removed from the inherited list, comes back after it. BROKEN, having no '=', never appears.
  const Case cases[] = {
      {"nothing set", {}, {"HOME=/home/u", "EMPTY=", "Secret=k"}},
      {"replaced in place, appended in order, a removed name set again",
       {{"ZED", "1"}, {"HOME", "/w"}, {"SECRET", "again"}, {"ZED", "2"}},
       {"HOME=/w", "EMPTY=", "Secret=k", "ZED=2", "SECRET=again"}},
      {"names are case-sensitive", {{"home", "/h"}}, {"HOME=/home/u", "EMPTY=", "Secret=k", "home=/h"}},
      {"a value may hold '='", {{"OPTS", "a=b"}}, {"HOME=/home/u", "EMPTY=", "Secret=k", "OPTS=a=b"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BuildEnvironmentBlock(inherited, removed, c.set), c.expected) << c.name;
}

TEST(BuildEnvironmentBlock, RefusesANameThatWouldSetAnotherVariable) {
  // An empty name would give "=v", and "A=B" would give "A=B=v", which reads as variable A. Each
  // throws even after a valid OK entry.
  for (const char* name : {"", "A=B"}) {
    const Set set = {{"OK", "1"}, {name, "v"}};
    EXPECT_THROW(BuildEnvironmentBlock({}, {}, set), SpawnError) << name;
  }
}

}  // namespace
}  // namespace morvantel::platform::process
