#pragma once
// Finds and ends this user's processes by marks in their environment, wherever they sit in the process tree:
// what a daemon that died left running has been re-parented away from its successor, so only the marks its
// agents were started with still tell them apart.
//
// A process counts when its real and effective user ids are this process's real user id and its environment
// (as it was started) holds every mark ("NAME=value", exactly). Its descendants of the same user count too,
// whatever their environment (a child may have cleared or changed it). Each process is read through a
// descriptor of its own /proc folder, opened before anything else: every later read goes through that
// descriptor, which answers nothing once the process has died, so a number reused meanwhile is never read
// as the process that was listed. Signals go through a pidfd opened while that descriptor still answered,
// so they reach that process and no other.
//
// Walking /proc is blocking work that takes milliseconds to seconds: run these on a worker. Never throw.

#include <chrono>
#include <string>
#include <vector>

#include "Morvantel.Platform/Process/ProcStat.h"

namespace morvantel::platform::process {

// The processes marked with every entry of `marks` (none when `marks` is empty), each followed by its
// descendants; this process and its own descendants are never among them.
std::vector<ProcStat> FindMarkedProcesses(const std::vector<std::string>& marks);

// Stops every process FindMarkedProcesses finds, searching again until a search finds nothing new (so none
// escapes by starting a child between the search and the kill), then kills them all and waits up to
// `waitForExit` for them to be gone. Returns how many were killed.
std::size_t KillMarkedProcesses(const std::vector<std::string>& marks, std::chrono::milliseconds waitForExit);

// KillMarkedProcesses for many sets of marks in one walk of /proc per search: a process counts when it holds
// every mark of at least one set (an empty set matches nothing). Returns how many were killed for each set,
// in the order given; a process that several sets match, and its descendants, count for the first of them.
std::vector<std::size_t> KillMarkedProcesses(const std::vector<std::vector<std::string>>& markSets,
                                             std::chrono::milliseconds waitForExit);

}  // namespace morvantel::platform::process
