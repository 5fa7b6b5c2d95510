/*
 * Exercises AppConfig's static loading, version migration, saving and profile resolution against a
 * temporary config folder. The fixture points MORVANTEL_CONFIG_DIR and HOME into that folder and
 * clears MORVANTEL_URL and MORVANTEL_PROFILE. It resets AppConfig before and after each test,
 * because the config path and the last resolution persist across calls. Warnings go through a
 * StandardErrorWriter collected into lines_. Tests assert the returned ProfileConfig, the exact
 * warnings, and the file bytes and folder listing, to show when a load writes back and when it
 * leaves the file alone.
 */
#include "Morvantel.Cli.Core/Config/AppConfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "EnvironmentGuard.h"
#include "Morvantel.Cli.Core/Config/ConfigMigration.h"
#include "Support/ScopedFileSizeLimit.h"
#include "Support/TempDir.h"

namespace morvantel::core {
namespace {

using morvantel::testing::ScopedFileSizeLimit;

namespace fs = std::filesystem;
using morvantel::testing::TempDir;
using testing::EnvironmentGuard;

// The exact text a version-1 file with server_url and daemon name "a" is rewritten to. It is
// indented, with a single "default" profile holding every member, max_agents filled in as 5,
// update_check false, and unknown top-level members dropped.
const char* const kMigratedGolden = R"({
  "version": 2,
  "active_profile": "default",
  "profiles": {
    "default": {
      "server_url": "https://x",
      "daemon": {
        "name": "a",
        "max_agents": 5,
        "claude_path": null,
        "codex_path": null
      },
      "default_visibility": null,
      "disable_session_guidelines": null,
      "update_check": false,
      "excluded_repos": null,
      "excluded_paths": [],
      "remotes": []
    }
  },
  "profile_bindings": {}
})";

class AppConfigTest : public ::testing::Test {
 protected:
  AppConfigTest()
      : configDir_("MORVANTEL_CONFIG_DIR", (temp_.Path() / "cfg").string()),
        home_("HOME", (temp_.Path() / "home").string()),
        url_("MORVANTEL_URL", std::nullopt),
        profile_("MORVANTEL_PROFILE", std::nullopt) {
    // Clears the cached state so that the path is computed from the variables just set.
    AppConfig::ResetForTests();
  }
  ~AppConfigTest() override { AppConfig::ResetForTests(); }

  std::string ConfigFile() const { return (temp_.Path() / "cfg" / "config.json").string(); }
  void WriteConfig(const std::string& bytes) const { temp_.Write("cfg/config.json", bytes); }
  std::string ReadConfig() const { return temp_.Read("cfg/config.json"); }
  // Each warning line is appended to lines_; the lambda captures this, so it must not outlive the
  // fixture.
  StandardErrorWriter Collect() {
    return [this](std::string_view line) { lines_.emplace_back(line); };
  }
  ProfileConfig Load() { return AppConfig::LoadProfileConfig(Collect()); }
  std::vector<std::string> FolderListing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp_.Path() / "cfg"))
      names.push_back(entry.path().filename());
    return names;
  }

  TempDir temp_;
  EnvironmentGuard configDir_;
  EnvironmentGuard home_;
  EnvironmentGuard url_;
  EnvironmentGuard profile_;
  std::vector<std::string> lines_;
};

// Built once and shared; every empty, missing or invalid load is compared against this value.
const ProfileConfig& FreshDefault() {
  static const ProfileConfig config = ConfigMigration::FreshDefault().Config;
  return config;
}

// The first ConfigPath call fixes the path, and a later change to MORVANTEL_CONFIG_DIR has no
// effect until ResetForTests. Without the variable, HOME plus .config/morvantel is used, and
// HOME's trailing slash is not doubled.
TEST_F(AppConfigTest, ConfigPathIsFixedByItsFirstUse) {
  EXPECT_EQ(AppConfig::ConfigPath(), ConfigFile());
  configDir_.Set("/elsewhere");
  EXPECT_EQ(AppConfig::ConfigPath(), ConfigFile());

  AppConfig::ResetForTests();
  configDir_.Set(std::nullopt);
  home_.Set("/home/someone/");
  EXPECT_EQ(AppConfig::ConfigPath(), "/home/someone/.config/morvantel/config.json");
}

// A missing file, or a directory where the file should be, gives the fresh default without a
// warning, and the load creates no folder.
TEST_F(AppConfigTest, NoFileGivesTheFreshDefaultSilentlyAndCreatesNothing) {
  EXPECT_EQ(Load(), FreshDefault());
  EXPECT_FALSE(fs::exists(temp_.Path() / "cfg"));

  fs::create_directories(ConfigFile());
  EXPECT_EQ(Load(), FreshDefault());
  EXPECT_TRUE(lines_.empty());
}

TEST_F(AppConfigTest, BlankTextOrJsonThatIsNotAnObjectGivesTheFreshDefaultSilentlyAndStaysUntouched) {
  // Each text is empty, whitespace only, JSON that is not an object, or a byte-order mark alone;
  // none warns, and the bytes stay as written.
  for (const std::string text : {"", "   ", "null", "[]", "\"s\"", "5", "\xEF\xBB\xBF"}) {
    WriteConfig(text);
    EXPECT_EQ(Load(), FreshDefault()) << text;
    EXPECT_EQ(ReadConfig(), text);
  }
  EXPECT_TRUE(lines_.empty());
  // Only config.json is present, so no backup or temporary file was made.
  EXPECT_EQ(FolderListing(), std::vector<std::string>{"config.json"});
}

// Text that is not JSON is an edit gone wrong too: without the warning the user would only read that no
// server is set.
TEST_F(AppConfigTest, TextThatIsNotJsonOrAnObjectOfTheWrongShapeWarnsAndStaysUntouched) {
  // Covers comments, trailing commas, truncated JSON, and a version that is a string, 2.0, 1e0,
  // beyond 32 bits, a bool, an object, an array or 3. It also covers wrong member types in version
  // 2 and a version-1 max_agents past the 32-bit signed range. Each case must give exactly one
  // warning naming the file, and the default config.
  for (const std::string text : {
           "{\"version\":2} // note",
           "{\"version\":2,}",
           "{\"server_url\":",
           R"({"version":"2"})",
           R"({"version":2.0})",
           R"({"version":1e0})",
           R"({"version":3000000000})",
           R"({"version":true})",
           R"({"version":{}})",
           R"({"version":[]})",
           R"({"version":3,"profiles":{}})",
           R"({"version":2,"profiles":{"p":{"daemon":{"max_agents":null}}}})",
           R"({"version":2,"profiles":{"p":{"daemon":{"max_agents":"5"}}}})",
           R"({"version":2,"profiles":{"p":{"update_check":"yes"}}})",
           R"({"version":2,"profiles":["p"]})",
           R"({"version":2,"profile_bindings":{"/x":5}})",
           R"({"server_url":"https://x","daemon":{"max_agents":2147483648}})",
           R"({"update_check":null})",
       }) {
    lines_.clear();
    WriteConfig(text);
    EXPECT_EQ(Load(), FreshDefault()) << text;
    ASSERT_EQ(lines_.size(), 1u) << text;
    // rfind at position 0 is a starts-with test, so only the prefix is fixed and the reason after
    // it is not checked.
    EXPECT_EQ(lines_[0].rfind("Warning: invalid config at " + ConfigFile() + ": ", 0), 0u) << lines_[0];
    EXPECT_EQ(ReadConfig(), text);
  }
  EXPECT_EQ(FolderListing(), std::vector<std::string>{"config.json"});
}

// A version-2 file is read as written: absent members stay empty instead of receiving migration's
// defaults. The exception is that a daemon without max_agents still gets 5. Unknown members are
// ignored, a null profile stays an empty entry, names are case-sensitive, and file order is kept.
TEST_F(AppConfigTest, VersionTwoReadsAbsentMembersAsEmptyValuesNotBuiltInOnes) {
  const std::string text = R"({"version":2,"extra":{"deep":[1,{"x":null}]},"profiles":{
      "url-only":{"server_url":"https://a/"},
      "daemon-name":{"daemon":{"name":"d","unknown":true}},
      "null-entry":null,
      "Work":{"server_url":"https://upper"},
      "work":{"server_url":"https://lower","remotes":["codehost/*",null],
              "disable_session_guidelines":false}}})";
  WriteConfig(text);
  const ProfileConfig config = Load();
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(ReadConfig(), text);
  EXPECT_EQ(config.Version(), 2);
  EXPECT_EQ(config.ActiveProfile(), std::nullopt);
  EXPECT_EQ(config.ProfileBindings(), std::nullopt);
  ASSERT_TRUE(config.Profiles());
  const ProfileMap& profiles = *config.Profiles();
  ASSERT_EQ(profiles.Entries.size(), 5u);

  // Baseline for an entry with no members. with() copies it and applies one change, so each
  // expectation lists only what the file set.
  const Profile empty({.DefaultVisibility = std::nullopt,
                       .UpdateCheck = false,
                       .ExcludedRepos = std::nullopt,
                       .ExcludedPaths = std::nullopt,
                       .Remotes = std::nullopt});
  auto with = [&](auto change) {
    Profile::Values values = empty.ToValues();
    change(values);
    return std::optional<Profile>(Profile(values));
  };
  EXPECT_EQ(*FindEntry(profiles, "url-only"), with([](auto& v) { v.ServerUrl = "https://a/"; }));
  EXPECT_EQ(*FindEntry(profiles, "daemon-name"),
            with([](auto& v) { v.Daemon = DaemonSettings({.Name = "d", .MaxAgents = 5}); }));
  // A null entry is kept as an empty optional, not turned into a default Profile.
  EXPECT_EQ(*FindEntry(profiles, "null-entry"), std::nullopt);
  EXPECT_EQ((*FindEntry(profiles, "Work"))->ServerUrl(), "https://upper");
  EXPECT_EQ(*FindEntry(profiles, "work"), with([](auto& v) {
    v.ServerUrl = "https://lower";
    // A null inside remotes is kept as an empty Text rather than dropped.
    v.Remotes = std::vector<Text>{"codehost/*", std::nullopt};
    v.DisableSessionGuidelines = false;
  }));
  // File order is preserved: "Work" is the fourth of the five entries.
  EXPECT_EQ(profiles.Entries[3].first, "Work");
}

// The migration happens on load and is written back once. The second load reads the version-2 file
// unchanged and without warnings.
TEST_F(AppConfigTest, VersionOneIsMigratedAndWrittenBackIndented) {
  WriteConfig(R"({"server_url":"https://x","daemon":{"name":"a"},"unknown":{"kept":false}})");
  const ProfileConfig migrated = Load();
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(ReadConfig(), kMigratedGolden);
  EXPECT_EQ(FolderListing(), std::vector<std::string>{"config.json"});

  ASSERT_TRUE(migrated.Profiles());
  const Profile& profile = **FindEntry(*migrated.Profiles(), "default");
  EXPECT_EQ(migrated.ActiveProfile(), "default");
  EXPECT_EQ(profile.ServerUrl(), "https://x");
  EXPECT_FALSE(profile.UpdateCheck());
  EXPECT_EQ(profile.Daemon(), DaemonSettings({.Name = "a", .MaxAgents = 5}));

  EXPECT_EQ(Load(), migrated);
  EXPECT_EQ(ReadConfig(), kMigratedGolden);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(AppConfigTest, VersionsBelowTwoAndOtherSpellingsOfTheKeyAreVersionOne) {
  // Versions 1, 0, -5 and -0, a null version, and a key spelled "Version" are all treated as
  // version one and migrated without a warning.
  for (const std::string version : {R"("version":1,)", R"("version":0,)", R"("version":-5,)",
                                    R"("version":null,)", R"("Version":2,)", R"("version":-0,)"}) {
    WriteConfig("{" + version + R"("server_url":"https://x","daemon":{"name":"a"}})");
    Load();
    EXPECT_EQ(ReadConfig(), kMigratedGolden) << version;
  }
  EXPECT_TRUE(lines_.empty());
}

TEST_F(AppConfigTest, AnUnreadableFileWarnsAndGivesTheFreshDefault) {
  fs::create_directories(temp_.Path() / "cfg");
  // A "regular file" whose read fails with EIO, even for root.
  fs::create_symlink("/proc/self/mem", ConfigFile());
  EXPECT_EQ(Load(), FreshDefault());
  ASSERT_EQ(lines_.size(), 1u);
  // A read failure uses its own prefix, distinct from the invalid-config warning.
  EXPECT_EQ(lines_[0].rfind("Warning: could not read config at " + ConfigFile() + ": ", 0), 0u) << lines_[0];
}

// Loads through an explicit path outside the fixture's config folder.
TEST_F(AppConfigTest, AFailedWriteBackStillGivesTheMigratedConfigAndWarnsAtEveryLoad) {
  const std::string file = (temp_.Path() / "config.json").string();
  const std::string v1 = R"({"server_url":"https://x","daemon":{"name":"a"}})";
  {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fputs(v1.c_str(), out);
    std::fclose(out);
  }
  // The file can be read, but the migrated form, longer than the limit, cannot be written.
  const ScopedFileSizeLimit limit(v1.size());
  // Two loads show that a failed write-back is not remembered: each load migrates and warns again.
  for (int load = 0; load < 2; ++load) {
    lines_.clear();
    const ProfileConfig config = AppConfig::LoadProfileConfig(file, Collect());
    EXPECT_EQ((**FindEntry(*config.Profiles(), "default")).ServerUrl(), "https://x");
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].rfind("Warning: could not persist migrated config at " + file + ": ", 0), 0u)
        << lines_[0];
  }
  // The version-1 text is intact, so the failed write did not truncate or replace the file.
  EXPECT_EQ(temp_.Read("config.json"), v1);
}

// Changes the working directory for its lifetime and restores the previous one on destruction.
class CurrentDirectoryGuard {
 public:
  explicit CurrentDirectoryGuard(const fs::path& path) : old_(fs::current_path()) { fs::current_path(path); }
  ~CurrentDirectoryGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// An empty MORVANTEL_CONFIG_DIR gives the relative path config.json, which is read from the
// working directory. The migrated config is returned, but its write-back is refused with a warning
// and the file stays version one.
TEST_F(AppConfigTest, AnEmptyConfigDirectoryReadsTheCurrentFolderButNeverWritesThere) {
  const std::string v1 = R"({"server_url":"https://x"})";
  temp_.Write("cwd/config.json", v1);
  CurrentDirectoryGuard cwd(temp_.Path() / "cwd");
  configDir_.Set("");
  AppConfig::ResetForTests();
  EXPECT_EQ(AppConfig::ConfigPath(), "config.json");

  const ProfileConfig config = Load();
  EXPECT_EQ((**FindEntry(*config.Profiles(), "default")).ServerUrl(), "https://x");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].rfind("Warning: could not persist migrated config at config.json: ", 0), 0u)
      << lines_[0];
  EXPECT_EQ(temp_.Read("cwd/config.json"), v1);
}

// Encodes ASCII text as UTF-16 after its byte-order mark: each character becomes its byte plus a
// zero byte, with the zero first for big-endian.
std::string Utf16(const std::string& ascii, bool bigEndian) {
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : ascii) {
    out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
  }
  return out;
}

// UTF-32 little-endian: a four-byte mark, then each ASCII byte followed by three zero bytes.
std::string Utf32LittleEndian(const std::string& ascii) {
  std::string out("\xFF\xFE\0\0", 4);
  for (char c : ascii) out += std::string{c, '\0', '\0', '\0'};
  return out;
}

TEST_F(AppConfigTest, AByteOrderMarkSelectsTheEncodingAndBadBytesAreReplaced) {
  const std::string json = R"({"version":2,"active_profile":"work"})";
  const struct {
    const char* name;
    std::string bytes;
    std::string active;
  } cases[] = {
      {"UTF-8 with mark", "\xEF\xBB\xBF" + json, "work"},
      {"UTF-16 LE", Utf16(json, false), "work"},
      {"UTF-16 BE", Utf16(json, true), "work"},
      {"UTF-32 LE", Utf32LittleEndian(json), "work"},
      {"ill-formed UTF-8",
       R"({"version":2,"active_profile":"w)"
       "\xFF"
       R"(k"})",
       "w\xEF\xBF\xBDk"},
  };
  for (const auto& c : cases) {
    WriteConfig(c.bytes);
    // The ill-formed case expects the stray byte replaced inside the name, with no warning and no
    // failed load.
    EXPECT_EQ(Load().ActiveProfile(), c.active) << c.name;
  }
  EXPECT_TRUE(lines_.empty());
}

// Two writers each save a different config 100 times while a reader loads in a loop. Any warning,
// or any config equal to neither, counts as mixed, so each save must replace the file whole.
TEST_F(AppConfigTest, ConcurrentSavesNeverMixTheirBytes) {
  auto named = [](const std::string& name) {
    ProfileMap profiles;
    // 2000-character URLs make each file large enough that a half-finished write could be
    // observed.
    profiles.Entries = {{name, Profile({.ServerUrl = "https://" + std::string(2000, name[0])})}};
    return ProfileConfig({.ActiveProfile = name, .Profiles = profiles});
  };
  const ProfileConfig a = named("alpha");
  const ProfileConfig b = named("beta");
  // Saved before the threads start, so the reader never sees a missing file, which would load the
  // fresh default and count as mixed.
  AppConfig::SaveProfileConfig(a);

  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!done.load()) {
      const ProfileConfig seen = AppConfig::LoadProfileConfig([&](std::string_view) { ++mixed; });
      if (seen != a && seen != b) ++mixed;
    }
  });
  std::thread writerA([&] {
    for (int i = 0; i < 100; ++i) AppConfig::SaveProfileConfig(a);
  });
  std::thread writerB([&] {
    for (int i = 0; i < 100; ++i) AppConfig::SaveProfileConfig(b);
  });
  writerA.join();
  writerB.join();
  done = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
  // No temporary file is left behind after all the saves.
  EXPECT_EQ(FolderListing(), std::vector<std::string>{"config.json"});
}

// ResolveActiveProfile returns the server URL with trailing slashes removed and records the
// resolution. A --server-url flag wins over MORVANTEL_URL, which wins over the active profile's
// server_url.
TEST_F(AppConfigTest, ResolveActiveProfileStoresTheOutcomeAndPrintsItsWarning) {
  WriteConfig(R"({"version":2,"active_profile":"work","profiles":{
      "work":{"server_url":"https://work.example/","daemon":{"name":"w","max_agents":2}},
      "bare":{}}})");
  // Nothing is recorded before the first resolution.
  EXPECT_EQ(AppConfig::ResolvedServerUrl(), std::nullopt);
  EXPECT_EQ(AppConfig::ActiveResolution(), nullptr);

  EXPECT_EQ(AppConfig::ResolveActiveProfile(std::vector<std::string>{}, Collect()), "https://work.example");
  ASSERT_NE(AppConfig::ActiveResolution(), nullptr);
  EXPECT_EQ(AppConfig::ActiveResolution()->ProfileName, "work");
  EXPECT_EQ(AppConfig::ActiveResolution()->Profile->Daemon(), DaemonSettings({.Name = "w", .MaxAgents = 2}));
  EXPECT_EQ(AppConfig::ResolvedServerUrl(), "https://work.example");
  EXPECT_TRUE(lines_.empty());

  url_.Set("https://env.example/");
  // The flag is matched case-sensitively and only its first occurrence counts. The following
  // argument is taken even if it looks like a flag, while a missing or empty value falls back to
  // MORVANTEL_URL. A URL from the flag or the environment leaves no profile in the resolution.
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> expected;
  } cases[] = {
      {{"--name", "x", "--server-url", "https://flag.example//"}, "https://flag.example"},
      {{"--server-url", "--name", "x"}, "--name"},
      {{"--server-url", "https://first", "--server-url", "https://second"}, "https://first"},
      {{"--SERVER-URL", "https://upper"}, "https://env.example"},
      {{"--name", "x", "--server-url"}, "https://env.example"},
      {{"--server-url", ""}, "https://env.example"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppConfig::ResolveActiveProfile(c.args, Collect()), c.expected) << c.args.back();
    EXPECT_EQ(AppConfig::ResolvedServerUrl(), c.expected);
    EXPECT_EQ(AppConfig::ActiveResolution()->Profile, std::nullopt);
  }
  EXPECT_TRUE(lines_.empty());

  url_.Set(std::nullopt);
  // A profile without server_url resolves to no URL but is still recorded by name, with no
  // warning.
  profile_.Set("bare");
  EXPECT_EQ(AppConfig::ResolveActiveProfile(std::vector<std::string>{}, Collect()), std::nullopt);
  EXPECT_EQ(AppConfig::ActiveResolution()->ProfileName, "bare");
  EXPECT_TRUE(lines_.empty());
}

// The load's invalid-config warning is printed first, then the missing-profile warning. The
// resolution keeps the latter without its "Warning: " prefix.
TEST_F(AppConfigTest, ResolveActiveProfileWarnsAfterTheLoadsOwnWarning) {
  WriteConfig(R"({"version":"2"})");
  profile_.Set("missing");
  EXPECT_EQ(AppConfig::ResolveActiveProfile(std::vector<std::string>{}, Collect()), std::nullopt);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].rfind("Warning: invalid config at ", 0), 0u);
  EXPECT_EQ(lines_[1], "Warning: Profile 'missing' not found.");
  ASSERT_NE(AppConfig::ActiveResolution(), nullptr);
  EXPECT_EQ(AppConfig::ActiveResolution()->Warning, "Profile 'missing' not found.");
  EXPECT_EQ(AppConfig::ResolvedServerUrl(), std::nullopt);
}

}  // namespace
}  // namespace morvantel::core
