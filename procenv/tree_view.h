// procenv's view of the process tree: every running process under the ancestors the module
// reports for it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace procenv {

struct ChainNode {
  uint32_t pid = 0;
  uint64_t uid = 0;
  uint32_t parentPid = 0xFFFFFFFF;
  std::wstring path;
};

struct RunningProcess {
  uint32_t pid = 0;
  uint64_t uid = 0;            // the key the system gives for it now
  std::wstring name;           // the system's image name, shown when the module does not track it
  std::vector<ChainNode> chain;  // the module's chain, the process itself first; empty: not tracked
};

enum class NodeState { Running, Exited, NotTracked };

struct TreeNode {
  uint32_t pid = 0;
  uint64_t uid = 0;
  uint32_t parentPid = 0xFFFFFFFF;  // the record's parent id, as the module keeps it
  std::wstring path;
  NodeState state = NodeState::Running;
  std::wstring exitTime;  // of an exited record, when known: local "YYYY-MM-DD HH:MM:SS"
  std::vector<TreeNode> children;  // by process id
};

// Merges the chains into one forest. A chain entry counts as running when its id and key are
// those of a running process (the system's key, or the key of the module's live record for
// that id); any other entry is an exited process the module still keeps. A record reached
// with two different parents keeps the first; a link that would close a loop is dropped.
std::vector<TreeNode> BuildProcessForest(const std::vector<RunningProcess>& running);

// PID, UID and the indented path, one line per node, roots in process-id order.
std::wstring RenderProcessForest(const std::vector<TreeNode>& roots);

// The same nodes in the same order as JSON Lines, one object per node: ProcessId, ProcessUid
// (null when not tracked), ProcessPath, the record's ParentProcessId (-1 unknown, null when
// not tracked), ParentProcessUid of its tree parent (null for a root), Depth, Tracked, IsLive
// and, for an exited record, ExitTime.
std::wstring RenderProcessForestJsonLines(const std::vector<TreeNode>& roots);

// A Graphviz digraph, parent to child; exited records dashed and grey in a cluster of their
// own, processes the module does not track dotted.
std::wstring RenderProcessForestDot(const std::vector<TreeNode>& roots);

}  // namespace procenv
