#include "procenv/tree_view.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "procenv/json_out.h"
#include "procenv/text_table.h"

namespace procenv {

namespace {

// Tracked records are told apart by (pid, key); untracked processes by pid alone, in a
// separate space so they never merge with a record.
struct NodeKey {
  bool tracked;
  uint32_t pid;
  uint64_t uid;
  bool operator<(const NodeKey& o) const {
    return std::tie(tracked, pid, uid) < std::tie(o.tracked, o.pid, o.uid);
  }
};

struct FlatNode {
  uint32_t pid = 0;
  uint64_t uid = 0;
  uint32_t parentPid = 0xFFFFFFFF;
  std::wstring path;
  NodeState state = NodeState::Running;
  bool hasParent = false;
  NodeKey parent{};
  std::vector<NodeKey> children;
};

TreeNode Materialise(const std::map<NodeKey, FlatNode>& nodes, const NodeKey& key) {
  const FlatNode& f = nodes.at(key);
  TreeNode n;
  n.pid = f.pid;
  n.uid = f.uid;
  n.parentPid = f.parentPid;
  n.path = f.path;
  n.state = f.state;
  std::vector<NodeKey> kids = f.children;
  std::sort(kids.begin(), kids.end(), [](const NodeKey& a, const NodeKey& b) {
    return std::tie(a.pid, a.uid) < std::tie(b.pid, b.uid);
  });
  for (const auto& k : kids) n.children.push_back(Materialise(nodes, k));
  return n;
}

void RenderInto(const TreeNode& n, int depth, TextTable& table) {
  std::wstring label;
  if (depth > 0) label.append(static_cast<size_t>(depth - 1) * 3, L' ') += L"\\_ ";
  if (n.state == NodeState::Exited) label += n.exitTime.empty() ? L"[exited] " : L"[exited " + n.exitTime + L"] ";
  if (n.state == NodeState::NotTracked) label += L"[not tracked] ";
  label += n.path;
  table.AddRow({std::to_wstring(n.pid), n.state == NodeState::NotTracked ? L"-" : std::to_wstring(n.uid), label});
  for (const auto& c : n.children) RenderInto(c, depth + 1, table);
}

void JsonLinesInto(const TreeNode& n, const TreeNode* parent, int depth, std::wstring& out) {
  const bool tracked = n.state != NodeState::NotTracked;
  JsonObject o;
  o.Raw(L"ProcessId", JsonProcessId(n.pid));
  if (tracked) o.Raw(L"ProcessUid", JsonKey(n.uid));
  else o.Null(L"ProcessUid");
  o.String(L"ProcessPath", n.path);
  if (tracked) o.Raw(L"ParentProcessId", JsonProcessId(n.parentPid));
  else o.Null(L"ParentProcessId");
  if (parent) o.Raw(L"ParentProcessUid", JsonKey(parent->uid));
  else o.Null(L"ParentProcessUid");
  o.Number(L"Depth", static_cast<uint64_t>(depth)).Bool(L"Tracked", tracked).Bool(L"IsLive", n.state != NodeState::Exited);
  if (n.state == NodeState::Exited) {
    if (n.exitTime.empty()) o.Null(L"ExitTime");
    else o.String(L"ExitTime", n.exitTime);
  }
  out += o.Text() + L"\n";
  for (const auto& c : n.children) JsonLinesInto(c, &n, depth + 1, out);
}

std::wstring DotId(const TreeNode& n) {
  if (n.state == NodeState::NotTracked) return L"\"p" + std::to_wstring(n.pid) + L"\"";
  return L"\"p" + std::to_wstring(n.pid) + L"_" + std::to_wstring(n.uid) + L"\"";
}

// A Graphviz string of lines: quotes and backslashes escaped, lines joined with "\n".
std::wstring DotLabel(const std::vector<std::wstring>& lines) {
  std::wstring out = L"\"";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += L"\\n";
    for (wchar_t c : lines[i]) {
      if (c == L'"' || c == L'\\') out += L'\\';
      out += (c < 0x20) ? L' ' : c;
    }
  }
  return out + L"\"";
}

void DotInto(const TreeNode& n, std::wstring& nodes, std::wstring& exited, std::wstring& edges) {
  std::vector<std::wstring> label = {std::to_wstring(n.pid), n.path};
  if (n.state == NodeState::Exited) label.push_back(n.exitTime.empty() ? L"exited" : L"exited " + n.exitTime);
  const std::wstring quoted = DotLabel(label);
  std::wstring line = L"  " + DotId(n) + L" [label=" + quoted;
  if (n.state == NodeState::Exited) line += L", style=dashed, color=grey50, fontcolor=grey40";
  if (n.state == NodeState::NotTracked) line += L", style=dotted";
  line += L"];\n";
  if (n.state == NodeState::Exited) exited += L"  " + line;  // inside the cluster
  else nodes += line;
  for (const auto& c : n.children) {
    edges += L"  " + DotId(n) + L" -> " + DotId(c) + L";\n";
    DotInto(c, nodes, exited, edges);
  }
}

}  // namespace

std::vector<TreeNode> BuildProcessForest(const std::vector<RunningProcess>& running) {
  std::set<std::pair<uint32_t, uint64_t>> live;
  for (const auto& r : running) {
    live.insert({r.pid, r.uid});
    if (!r.chain.empty()) live.insert({r.chain.front().pid, r.chain.front().uid});
  }

  std::map<NodeKey, FlatNode> nodes;
  auto touch = [&](const NodeKey& key, const std::wstring& path, NodeState state) -> FlatNode& {
    auto it = nodes.find(key);
    if (it == nodes.end()) {
      FlatNode f;
      f.pid = key.pid;
      f.uid = key.uid;
      f.path = path;
      f.state = state;
      it = nodes.emplace(key, std::move(f)).first;
    }
    return it->second;
  };
  // Whether `ancestor` is `key` or one of its ancestors through the links made so far.
  auto reaches = [&](NodeKey from, const NodeKey& target) {
    for (size_t steps = 0; steps <= nodes.size(); ++steps) {
      if (!(from < target) && !(target < from)) return true;
      const FlatNode& f = nodes.at(from);
      if (!f.hasParent) return false;
      from = f.parent;
    }
    return true;
  };

  for (const auto& r : running) {
    if (r.chain.empty()) {
      touch({false, r.pid, 0}, r.name, NodeState::NotTracked);
      continue;
    }
    NodeKey previous{};
    for (size_t i = 0; i < r.chain.size(); ++i) {
      const ChainNode& c = r.chain[i];
      const NodeKey key{true, c.pid, c.uid};
      const NodeState state = live.count({c.pid, c.uid}) ? NodeState::Running : NodeState::Exited;
      touch(key, c.path, state).parentPid = c.parentPid;
      if (i > 0) {
        FlatNode& child = nodes.at(previous);
        if (!child.hasParent && !reaches(key, previous)) {
          child.hasParent = true;
          child.parent = key;
          nodes.at(key).children.push_back(previous);
        }
      }
      previous = key;
    }
  }

  std::vector<NodeKey> roots;
  for (const auto& [key, node] : nodes)
    if (!node.hasParent) roots.push_back(key);
  std::sort(roots.begin(), roots.end(), [](const NodeKey& a, const NodeKey& b) {
    return std::tie(a.pid, a.uid, a.tracked) < std::tie(b.pid, b.uid, b.tracked);
  });
  std::vector<TreeNode> out;
  for (const auto& k : roots) out.push_back(Materialise(nodes, k));
  return out;
}

std::wstring RenderProcessForest(const std::vector<TreeNode>& roots) {
  TextTable table;
  table.AddColumn(L"PID", TextTable::Align::Right);
  table.AddColumn(L"UID", TextTable::Align::Right);
  table.AddColumn(L"PROCESS");
  for (const auto& r : roots) RenderInto(r, 0, table);
  return table.Render();
}

}  // namespace procenv

namespace procenv {

std::wstring RenderProcessForestJsonLines(const std::vector<TreeNode>& roots) {
  std::wstring out;
  for (const auto& r : roots) JsonLinesInto(r, nullptr, 0, out);
  return out;
}

std::wstring RenderProcessForestDot(const std::vector<TreeNode>& roots) {
  std::wstring nodes, exited, edges;
  for (const auto& r : roots) DotInto(r, nodes, exited, edges);
  std::wstring out = L"digraph processes {\n  rankdir=LR;\n  node [shape=box, fontname=\"monospace\"];\n";
  out += nodes;
  if (!exited.empty()) out += L"  subgraph cluster_exited {\n    label=\"exited\";\n    style=dashed;\n    color=grey70;\n" + exited + L"  }\n";
  out += edges;
  return out + L"}\n";
}

}  // namespace procenv
