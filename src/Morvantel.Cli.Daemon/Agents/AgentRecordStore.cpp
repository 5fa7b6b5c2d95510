/*
 * Keeps one JSON file per hosted agent in a folder of records, so the agents a daemon run leaves
 * behind can be found at the next start. Write creates the folder if needed and replaces the
 * agent's file atomically. Forget deletes a record only once nothing stands at its worktree path.
 * ReadAll turns every file into an entry that holds either the record or the reason it could not
 * be read. ToJson and FromJson are counterparts, and FromJson demands every member that ToJson
 * writes.
 */
#include "Morvantel.Cli.Daemon/Agents/AgentRecordStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Core/IoErrors.h"
#include "Morvantel.Platform/Fs/AtomicReplace.h"
#include "Morvantel.Platform/Fs/Files.h"
#include "Morvantel.Platform/Json/JsonReader.h"
#include "Morvantel.Platform/Json/JsonWriter.h"

namespace morvantel::daemon {
namespace {

namespace fs = std::filesystem;
using platform::JsonError;
using platform::json::JsonObject;
using platform::json::JsonValue;

// A record is a few hundred bytes; anything much larger is not one of ours.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;
// Added to the worktree's folder name, so a worktree at /work/wt-7 is recorded in wt-7.json.
constexpr std::string_view kSuffix = ".json";

// An absent value is written as JSON null rather than left out, since FromJson demands every
// member.
JsonValue OptionalText(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue();
}

// A missing member is an error even where null is allowed, so a record must carry every key.
const JsonValue& Member(const JsonObject& object, std::string_view name) {
  const JsonValue* value = object.Find(name);
  if (value == nullptr) throw JsonError("The member \"" + std::string(name) + "\" is missing");
  return *value;
}

std::string RequiredText(const JsonObject& object, std::string_view name) {
  const JsonValue& value = Member(object, name);
  if (!value.IsString()) throw JsonError("The member \"" + std::string(name) + "\" is no string");
  return value.AsString();
}

std::optional<std::string> TextOrNull(const JsonObject& object, std::string_view name) {
  const JsonValue& value = Member(object, name);
  if (value.IsNull()) return std::nullopt;
  return RequiredText(object, name);
}

// Null gives nullopt, and any other value that TryGetInt64 does not yield throws.
std::optional<std::int64_t> IntegerOrNull(const JsonObject& object, std::string_view name) {
  const JsonValue& value = Member(object, name);
  if (value.IsNull()) return std::nullopt;
  const auto number = value.TryGetInt64();
  if (!number) throw JsonError("The member \"" + std::string(name) + "\" is no integer");
  return number;
}

// Whether the folder stands as a real folder (not a link to one); false when it is missing.
bool IsRealFolder(const fs::path& folder) {
  // lstat does not follow links, so a link to a folder is seen as a link, not a folder, and throws
  // ENOTDIR.
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) {
    if (errno == ENOENT) return false;
    platform::ThrowIoError("Cannot inspect", folder, errno);
  }
  if (!S_ISDIR(status.st_mode)) platform::ThrowIoError("Not a real folder", folder, ENOTDIR);
  return true;
}

}  // namespace

AgentRecordStore::AgentRecordStore(fs::path folder, DaemonRun run)
    : folder_(std::move(folder)), run_(std::move(run)) {}

fs::path AgentRecordStore::FileOf(const std::string& worktreePath) const {
  const std::string name = fs::path(worktreePath).filename().string();
  // A path with a trailing slash has an empty filename ("/work/wt-7/" gives ""), and is refused
  // here.
  if (name.empty() || name == "." || name == "..")
    throw platform::IoError("No record can be named after the worktree '" + worktreePath + "'");
  return folder_ / (name + std::string(kSuffix));
}

void AgentRecordStore::Write(const std::string& agentId, const std::string& vendor,
                             const WorktreeInfo& worktree,
                             const std::optional<std::string>& mcpConfigPath) const {
  // A link or file in the folder's place throws in IsRealFolder, and EEXIST is tolerated when the
  // folder appears between the check and mkdir.
  if (!IsRealFolder(folder_) && ::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST)
    platform::ThrowIoError("Cannot create the folder of agent records", folder_, errno);
  const AgentRecord record{agentId, run_, vendor, worktree, mcpConfigPath};
  platform::fs::AtomicReplace(FileOf(worktree.Path), ToJson(record), {.Mode = 0600});
}

void AgentRecordStore::Forget(const std::string& worktreePath) const {
  std::error_code error;
  // symlink_status does not follow links, so even a dangling link at the worktree path keeps the
  // record.
  if (fs::exists(fs::symlink_status(worktreePath, error))) return;
  Remove(FileOf(worktreePath));
}

void AgentRecordStore::Remove(const fs::path& file) const {
  // A file that is already gone counts as removed, so forgetting twice is harmless.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    platform::ThrowIoError("Cannot remove the agent record", file, errno);
}

std::vector<AgentRecordStore::Entry> AgentRecordStore::ReadAll() const {
  std::vector<Entry> entries;
  // No folder yet means no records, not an error.
  if (!IsRealFolder(folder_)) return entries;
  std::error_code error;
  // A listing error ends the loop and is thrown after it, while the errors of a single file become
  // that entry's Problem.
  for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
    const fs::path file = it->path();
    // The temporary files of a replace that a crash cut short.
    if (file.filename().string().starts_with(".replace.")) continue;
    // Record stays empty until parsed. A MorvantelError while reading or parsing fills Problem
    // instead, and other exceptions leave ReadAll.
    Entry entry{file, std::nullopt, {}};
    try {
      const auto text = platform::fs::TryReadRegularFile(file);
      if (!text) throw platform::IoError("It is gone");
      if (text->size() > kMaxRecordBytes) throw platform::IoError("It is too large for a record");
      entry.Record = FromJson(*text);
    } catch (const platform::MorvantelError& problem) {
      entry.Problem = problem.what();
    }
    entries.push_back(std::move(entry));
  }
  if (error) platform::ThrowIoError("Cannot list the agent records", folder_, error.value());
  // Sorted by path, so the order does not depend on the directory's listing order.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.File < b.File; });
  return entries;
}

std::string AgentRecordStore::ToJson(const AgentRecord& record) {
  JsonObject object;
  object.Add("agent_id", JsonValue(record.AgentId));
  object.Add("run_id", JsonValue(record.Run.RunId));
  object.Add("daemon_pid", JsonValue::Integer(record.Run.Pid));
  object.Add("daemon_started",
             record.Run.StartTicks ? JsonValue::Integer(*record.Run.StartTicks) : JsonValue());
  object.Add("vendor", JsonValue(record.Vendor));
  object.Add("repo", JsonValue(record.Worktree.SourceRepo));
  object.Add("worktree", JsonValue(record.Worktree.Path));
  object.Add("branch", JsonValue(record.Worktree.Branch));
  object.Add("fetched_ref", OptionalText(record.Worktree.FetchedRef));
  object.Add("mcp_config", OptionalText(record.McpConfigPath));
  return platform::json::WriteJson(JsonValue(std::move(object)), platform::json::JsonLayout::Indented) + "\n";
}

AgentRecord AgentRecordStore::FromJson(std::string_view text) {
  const JsonValue root = platform::json::ParseJson(text);
  const JsonObject* object = root.IfObject();
  if (object == nullptr) throw JsonError("The record is no JSON object");
  AgentRecord record;
  record.AgentId = RequiredText(*object, "agent_id");
  record.Run.RunId = RequiredText(*object, "run_id");
  const auto pid = IntegerOrNull(*object, "daemon_pid");
  // daemon_pid is read through IntegerOrNull but a null there is refused; only daemon_started,
  // fetched_ref and mcp_config may be null.
  if (!pid) throw JsonError("The member \"daemon_pid\" is null");
  record.Run.Pid = *pid;
  record.Run.StartTicks = IntegerOrNull(*object, "daemon_started");
  record.Vendor = RequiredText(*object, "vendor");
  record.Worktree.SourceRepo = RequiredText(*object, "repo");
  record.Worktree.Path = RequiredText(*object, "worktree");
  record.Worktree.Branch = RequiredText(*object, "branch");
  record.Worktree.FetchedRef = TextOrNull(*object, "fetched_ref");
  record.McpConfigPath = TextOrNull(*object, "mcp_config");
  return record;
}

}  // namespace morvantel::daemon
