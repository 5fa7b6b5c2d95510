#include "Morvantel.Cli.Core/Config/ConfigMigration.h"

#include <gtest/gtest.h>

#include <string>

#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::core {
namespace {

TEST(ConfigMigration, FreshDefaultHoldsOneBuiltInProfile) {
  auto first = ConfigMigration::FreshDefault();
  EXPECT_TRUE(first.WasMigrated);
  EXPECT_FALSE(first.ShouldPersist);
  const ProfileConfig& config = first.Config;
  EXPECT_EQ(config.Version(), 2);
  EXPECT_EQ(config.ActiveProfile(), "default");
  ASSERT_TRUE(config.ProfileBindings());
  EXPECT_TRUE(config.ProfileBindings()->Entries.empty());
  ASSERT_TRUE(config.Profiles());
  ASSERT_EQ(config.Profiles()->Entries.size(), 1u);
  EXPECT_EQ(config.Profiles()->Entries[0].first, "default");
  const Profile& profile = *config.Profiles()->Entries[0].second;
  EXPECT_EQ(profile.ServerUrl(), std::nullopt);
  EXPECT_EQ(profile.Daemon(), std::nullopt);
  EXPECT_EQ(profile.DefaultVisibility(), "org_public");
  EXPECT_EQ(profile.DisableSessionGuidelines(), std::nullopt);
  EXPECT_TRUE(profile.UpdateCheck());
  EXPECT_EQ(profile.ExcludedRepos(), std::vector<Text>{});
  EXPECT_EQ(profile.ExcludedPaths(), std::vector<Text>{});
  EXPECT_EQ(profile.Remotes(), std::vector<Text>{});
  EXPECT_EQ(first.Config, ConfigMigration::FreshDefault().Config);
}

TEST(ConfigMigration, VersionOneIsCarriedIntoTheDefaultProfileAsRead) {
  const auto result = ConfigMigration::MigrateIfNeeded(
      R"({"server_url":"https://x","daemon":{"name":"a","max_agents":3},"default_visibility":"public",)"
      R"("excluded_repos":["r",null],"update_check":true,"remotes":["ignored"]})");
  EXPECT_TRUE(result.WasMigrated);
  EXPECT_TRUE(result.ShouldPersist);
  const Profile expected({.ServerUrl = "https://x",
                          .Daemon = DaemonSettings({.Name = "a", .MaxAgents = 3}),
                          .DefaultVisibility = "public",
                          .UpdateCheck = true,
                          .ExcludedRepos = std::vector<Text>{"r", std::nullopt}});
  EXPECT_EQ(result.Config, ProfileConfig({.Profiles = ProfileMap{{{"default", expected}}}}));
}

TEST(ConfigMigration, VersionTwoIsReadAsItStands) {
  const auto result = ConfigMigration::MigrateIfNeeded(R"({"version":2})");
  EXPECT_FALSE(result.WasMigrated);
  EXPECT_FALSE(result.ShouldPersist);
  EXPECT_EQ(result.Config, ProfileConfig({.Version = 2,
                                          .ActiveProfile = std::nullopt,
                                          .Profiles = std::nullopt,
                                          .ProfileBindings = std::nullopt}));
}

TEST(ConfigMigration, AVersionThatIsNotA32BitIntegerOrIsUnknownRaises) {
  for (const std::string version : {"\"2\"", "2.0", "1e0", "3000000000", "true", "{}", "[]", "3"}) {
    EXPECT_THROW(ConfigMigration::MigrateIfNeeded("{\"version\":" + version + "}"), platform::JsonError)
        << version;
  }
}

}  // namespace
}  // namespace morvantel::core
