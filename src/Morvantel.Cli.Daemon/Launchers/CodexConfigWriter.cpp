/*
 * Makes Codex's TOML configuration trust a worktree while keeping the user's text.
 * WithTrustedWorktree builds the intended document, tries narrow text edits (replace the old value
 * or append a new table), and accepts the first candidate that parses back equal to that document.
 * If none does, it falls back to a whole-document rewrite that must pass the same check.
 * TrustWorktree serialises callers with a process-wide mutex, refuses files that do not parse, and
 * hands the edit to ConfigFileRewriter.
 */
#include "Morvantel.Cli.Daemon/Launchers/CodexConfigWriter.h"

#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Fs/Files.h"

namespace morvantel::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTrusted = "trusted";
constexpr std::string_view kTrustLevelKey = "trust_level";

std::mutex& CodexConfigLock() {
  static std::mutex lock;
  return lock;
}

// Turns the library's parse error into TomlParseError with its line, so callers can tell a broken
// file from a failed write.
toml::table Parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    throw TomlParseError(
        fmt::format("Invalid TOML at line {}: {}", error.source().begin.line, error.description()));
  }
}

// Unparsable text counts as a mismatch, so a bad candidate is passed over rather than thrown.
bool ParsesAs(std::string_view text, const toml::table& expected) {
  try {
    return toml::parse(text) == expected;
  } catch (const toml::parse_error&) {
    return false;
  }
}

// The byte offset of a 1-based line and column (columns count code points), or nothing past the text.
std::optional<std::size_t> OffsetOf(std::string_view text, const toml::source_position& at) {
  std::size_t offset = 0;
  for (toml::source_index line = 1; line < at.line; ++line) {
    offset = text.find('\n', offset);
    if (offset == std::string_view::npos) return std::nullopt;
    ++offset;
  }
  for (toml::source_index column = 1; column < at.column; ++column) {
    if (offset >= text.size() || text[offset] == '\n') return std::nullopt;
    ++offset;
    while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) ++offset;
  }
  return offset;
}

// The text with the value of an existing `trust_level` replaced, or nothing when its place is not known.
std::optional<std::string> ReplaceValueText(const std::string& text, const toml::node& value) {
  const toml::source_region& region = value.source();
  const auto begin = OffsetOf(text, region.begin);
  const auto end = OffsetOf(text, region.end);
  // An empty or reversed span means the recorded positions cannot be trusted, so no in-place edit
  // is offered.
  if (!begin || !end || *end <= *begin) return std::nullopt;
  std::string edited = text;
  edited.replace(*begin, *end - *begin, "\"trusted\"");
  return edited;
}

std::string AppendEntry(const std::string& text, const std::string& worktreePath) {
  std::string edited = text;
  // Ensures a newline ends the last line, then leaves a blank line before the new table. For
  // example, "x = 1" becomes "x = 1\n\n[projects.\"/w\"]\ntrust_level = \"trusted\"\n"; empty text
  // gets only the table.
  if (!edited.empty() && edited.back() != '\n') edited.push_back('\n');
  if (!edited.empty()) edited.push_back('\n');
  edited +=
      fmt::format("[projects.{}]\ntrust_level = \"trusted\"\n", CodexConfigWriter::QuoteKey(worktreePath));
  return edited;
}

}  // namespace

std::string CodexConfigWriter::QuoteKey(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted.push_back('\\');
      quoted.push_back(c);
    } else if (byte < 0x20 || byte == 0x7F) {
      quoted += fmt::format("\\u{:04X}", byte);
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('"');
  return quoted;
}

std::optional<std::string> CodexConfigWriter::WithTrustedWorktree(const std::string& text,
                                                                  const std::string& worktreePath) {
  const toml::table original = Parse(text);

  const toml::table* projects = original["projects"].as_table();
  const toml::table* entry = projects ? (*projects)[worktreePath].as_table() : nullptr;
  const toml::node* level = entry ? entry->get(kTrustLevelKey) : nullptr;
  // A non-string value never equals "trusted", so it gets rewritten too.
  if (level != nullptr && level->value<std::string>() == kTrusted) return std::nullopt;

  toml::table expected = original;
  // A `projects` that is absent or not a table is replaced by an empty table in the intended
  // document.
  if (!expected["projects"].is_table()) expected.insert_or_assign("projects", toml::table{});
  toml::table& expectedProjects = *expected["projects"].as_table();
  if (!expectedProjects[worktreePath].is_table())
    expectedProjects.insert_or_assign(worktreePath, toml::table{});
  expectedProjects[worktreePath].as_table()->insert_or_assign(kTrustLevelKey, std::string(kTrusted));

  std::vector<std::string> candidates;
  // An entry that exists without `trust_level` gets no text candidate and goes straight to full
  // reformatting. An appended header could also clash with an inline `projects` table; the
  // parse-back check rejects that.
  if (level != nullptr) {
    if (auto edited = ReplaceValueText(text, *level)) candidates.push_back(std::move(*edited));
  } else if (entry == nullptr) {
    candidates.push_back(AppendEntry(text, worktreePath));
  }
  for (const std::string& candidate : candidates) {
    if (ParsesAs(candidate, expected)) return candidate;
  }
  std::ostringstream written;
  written << toml::toml_formatter(expected);
  std::string whole = written.str();
  if (!whole.empty() && whole.back() != '\n') whole.push_back('\n');
  if (ParsesAs(whole, expected)) return whole;
  throw platform::IoError("No TOML text holds the trusted worktree and reads back the same");
}

void CodexConfigWriter::TrustWorktree(const fs::path& configFile, const std::string& worktreePath,
                                      const platform::logging::Logger& logger,
                                      const ConfigRewriteOptions& options) {
  // Held from the first read through the rewrite, so two trust calls in this process cannot
  // interleave their edits.
  std::lock_guard lock(CodexConfigLock());
  const std::string path = configFile.string();
  try {
    // Read once up front so that an unreadable or unparsable file is reported as such and never touched.
    if (auto text = platform::fs::TryReadTextFile(configFile)) Parse(*text);
  } catch (...) {
    logger.Warning("Failed to parse {Path}; aborting pre-trust", std::current_exception(), path);
    return;
  }
  try {
    std::error_code error;
    // The error is ignored here; if the folder really is missing, the rewrite fails and is logged
    // as a write failure.
    fs::create_directories(configFile.parent_path(), error);
    ConfigFileRewriter::Rewrite(
        configFile,
        [&](const std::optional<std::string>& current) {
          // A missing file reads as empty text, so it is created holding only the new table. A
          // leading BOM is stripped before parsing.
          return WithTrustedWorktree(std::string(platform::fs::StripUtf8Bom(current.value_or(""))),
                                     worktreePath);
        },
        options);
  } catch (const TomlParseError&) {
    // Another program broke the file between the first read and the rewrite.
    logger.Warning("Failed to parse {Path}; aborting pre-trust", std::current_exception(), path);
  } catch (...) {
    logger.Warning("Failed to write {Path}; pre-trust not persisted", std::current_exception(), path);
  }
}

}  // namespace morvantel::daemon
