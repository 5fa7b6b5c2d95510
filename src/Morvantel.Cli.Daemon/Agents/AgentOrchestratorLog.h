/*
 * Declares, once each, the typed log calls of agent hosting. Every MORVANTEL_LOG_METHOD entry
 * pairs a method name with a level, a message template with named placeholders, and the parameter
 * types that fill those placeholders in order. Callers pass the orchestrator's logger first and,
 * for failures, the caught exception next, as in LogOutputReadError(log_,
 * std::current_exception(), agent->Id). The string constants at the end are the step names that
 * LogCleanupStepFailed puts into its message.
 */
#pragma once
// The log lines of agent hosting, shared by the orchestrator's sources (AgentOrchestrator.cpp, its launch in
// AgentOrchestratorLaunch.cpp, an agent's run in AgentOrchestratorRun.cpp), so each is declared once.

#include <cstdint>
#include <optional>
#include <string_view>

#include "Morvantel.Platform/Logging/Logger.h"

namespace morvantel::daemon::agent_log {

// Model is optional, while the agent id, repo and effort are always given as text.
MORVANTEL_LOG_METHOD(LogLaunching, Information,
                     "Launching agent {AgentId} for {Repo} (effort={Effort}, model={Model})",
                     std::string_view, std::string_view, std::string_view, std::optional<std::string_view>);
MORVANTEL_LOG_METHOD(LogAgentSpawned, Information,
                     "Agent {AgentId} spawned (PID={Pid}, worktree={Worktree}, claude={ClaudePath})",
                     std::string_view, std::int32_t, std::string_view, std::string_view);
MORVANTEL_LOG_METHOD(LogAttachmentDownloadFailed, Warning,
                     "Failed to download launch attachments for agent {AgentId} (continuing)",
                     std::string_view);
MORVANTEL_LOG_METHOD(LogPrepareSoftFailure, Warning,
                     "Launcher Prepare soft-failure for agent {AgentId} (continuing)", std::string_view);
MORVANTEL_LOG_METHOD(LogLaunchFailed, Error, "Failed to launch agent {AgentId}", std::string_view);
MORVANTEL_LOG_METHOD(
    LogAnnouncedOnReconnect, Warning,
    "The hub link was down as agent {AgentId} was announced; it runs on and is announced once "
    "the link is back",
    std::string_view);
MORVANTEL_LOG_METHOD(LogRepoPathPersistFailed, Debug, "Failed to persist repo path for agent {AgentId}",
                     std::string_view);
MORVANTEL_LOG_METHOD(LogLaunchWithoutAgentId, Warning,
                     "Dropped a LaunchAgent without an agent id (vendor={Vendor}, repo={Repo})",
                     std::optional<std::string_view>, std::optional<std::string_view>);
// ExitCode is optional: FinalizeAgentRunAsync passes the process's exit code as it stands after
// its exit wait, which can be empty when the program has not exited.
MORVANTEL_LOG_METHOD(LogAgentExited, Information, "Agent {AgentId} exited with code {ExitCode}",
                     std::string_view, std::optional<std::int32_t>);
MORVANTEL_LOG_METHOD(LogStopping, Information, "Stopping agent {AgentId}", std::string_view);
MORVANTEL_LOG_METHOD(LogWhatsDoneSpawned, Information,
                     "Spawned what's-done generator for session {SessionId} (PID {Pid})", std::string_view,
                     std::int32_t);
MORVANTEL_LOG_METHOD(LogOutputReadError, Warning, "Error reading output for agent {AgentId}",
                     std::string_view);
// Reason is the terminal text of the agent's output or, when that is empty, a fallback such as
// "Process exited immediately (exit code 1)".
MORVANTEL_LOG_METHOD(LogStartupFailed, Warning,
                     "Agent {AgentId} failed during startup (exit code {ExitCode}): {Reason}",
                     std::string_view, std::optional<std::int32_t>, std::string_view);
// The step name fills the first parameter and takes one of the constants below, so
// StepRemovingWorktree for agent a1 reads "Error removing worktree for agent a1".
MORVANTEL_LOG_METHOD(LogCleanupStepFailed, Warning, "Error {Step} for agent {AgentId}", std::string_view,
                     std::string_view);
MORVANTEL_LOG_METHOD(LogGracefulExitFailed, Warning,
                     "Graceful /exit failed for agent {AgentId}; falling back to SIGTERM", std::string_view);
// Seconds is the window as a double, taken from std::chrono::duration<double> of
// GracefulExitWindow, so a window of 1500 ms logs 1.5.
MORVANTEL_LOG_METHOD(
    LogGracefulExitTimedOut, Warning,
    "Graceful /exit window of {Seconds}s elapsed for agent {AgentId} without claude exiting; "
    "falling back to SIGTERM",
    double, std::string_view);
MORVANTEL_LOG_METHOD(LogEndSessionFailed, Warning,
                     "Failed to end session for agent {AgentId} (server may not record SessionEnded)",
                     std::string_view);
MORVANTEL_LOG_METHOD(LogFinalStatusNotSent, Warning,
                     "Failed to report the final status {Status} of agent {AgentId} (not retried)",
                     std::string_view, std::string_view);
MORVANTEL_LOG_METHOD(LogWhatsDoneSpawnFailed, Warning,
                     "Failed to spawn what's-done generator for session {SessionId}", std::string_view);
MORVANTEL_LOG_METHOD(LogCleanupError, Error, "Error during cleanup of agent {AgentId}", std::string_view);
MORVANTEL_LOG_METHOD(LogStopError, Error, "Error stopping agent {AgentId}", std::string_view);
MORVANTEL_LOG_METHOD(LogForgetRecordFailed, Warning, "Failed to remove the record of agent {AgentId}",
                     std::string_view);

// Phrases that fit "Error {Step} for agent …", so each message names what was under way when that
// clean-up step threw.
inline constexpr std::string_view StepDisposing = "disposing process";
inline constexpr std::string_view StepLauncherCleanup = "launcher.Cleanup";
inline constexpr std::string_view StepRemovingWorktree = "removing worktree";
inline constexpr std::string_view StepUnregistering = "unregistering";
inline constexpr std::string_view StepFailedLaunchCleanup = "launcher.Cleanup (failed-launch)";

}  // namespace morvantel::daemon::agent_log
