// The chain document built from random trees: processes start (ids from a small set, so ids are
// reused and parents found or not), exit, vanish without an exit, the clock moves, cleanup
// passes run, and chains are asked for by key and by id. Beyond the sanitizers, each chain
// answered must climb from a process to its parent's id step by step without repeating a key,
// and its document must parse back into the same entries, texts as the code page gives them.
#include <json/reader.h>
#include <json/value.h>
#include <stdint.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include "tests/common/scripted_seam.h"
#include "engine/process_env_library.h"
#include "fuzz/fuzz_input.h"
#include "support/codepage.h"
#include "tests/reference/chain_document.h"
#include "tests/reference/record_forms.h"

namespace {

class Input : public FuzzInput {
 public:
  using FuzzInput::FuzzInput;
  std::wstring Text() {
    std::wstring s;
    const size_t n = Byte() % 24;
    // Mostly printable, with controls, quotes, backslashes, Latin-1 and wide characters.
    for (size_t i = 0; i < n && !Done(); ++i) {
      const uint8_t b = Byte();
      s.push_back(b < 0xF8 ? static_cast<wchar_t>(b) : static_cast<wchar_t>(0x4E00 + b));
    }
    return s;
  }
};

std::string Narrow(const vex::SharedText& w) { return ToThreadAnsi(w.str()); }

void CheckChain(const ProcessItemArray& chain) {
  std::set<uint64_t> keys;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (!keys.insert(chain[i].ProcessUid).second) abort();
    if (i + 1 < chain.size() && chain[i + 1].ProcessId != chain[i].ParentProcessId) abort();
  }
  std::wstring text;
  BuildChainJson(chain, text);
  std::string bytes;
  for (wchar_t c : text) {
    if (static_cast<unsigned long>(c) > 0xFF) abort();  // the document is code-page text
    bytes.push_back(static_cast<char>(c));
  }
  Json::Value root;
  Json::Reader reader;
  if (!reader.parse(bytes, root, false)) abort();
  if (chain.empty() ? !root.isNull() && !(root.isArray() && root.empty()) : (!root.isArray() || root.size() != chain.size()))
    abort();
  for (Json::ArrayIndex i = 0; i < root.size(); ++i) {
    const ProcessItem& item = chain[i];
    const Json::Value& o = root[i];
    if (o["ProcessId"].asInt() != static_cast<Json::Int>(item.ProcessId) ||
        o["ParentProcessId"].asInt() != static_cast<Json::Int>(item.ParentProcessId) ||
        o["ProcessUid"].asString() != std::to_string(static_cast<long long>(item.ProcessUid)) ||
        o["ProcessPath"].asString() != Narrow(item.ProcessPath) ||
        o["ProcessCommandLine"].asString() != Narrow(item.ProcessCommandLine) ||
        o["ProcessWorkDirectory"].asString() != Narrow(item.ProcessWorkDirectory) ||
        o["ProcessSignName"].asString() != Narrow(item.ProcessSignName))
      abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptedSeam seam;
  CZuProcessEnvLibrary engine;
  Input in(data, size);
  std::vector<uint64_t> keys;
  uint64_t clock = 100;
  for (int step = 0; step < 200 && !in.Done(); ++step) {
    const uint8_t op = in.Byte();
    const uint32_t pid = 8 + 4 * (in.Byte() % 12);
    switch (op % 6) {
      case 0:
      case 1: {  // a start: the process runs now, created a moment ago
        const uint32_t parent = 8 + 4 * (in.Byte() % 12);
        const uint64_t created = ScriptedSeam::Ft(clock++);
        seam.AddProcess(pid, parent, created);
        ProcessItem* item = engine.AllocateItem();
        if (!item) break;
        item->ProcessId = pid;
        item->ParentProcessId = (op & 0x40) ? vex::kUnknownPid : parent;
        item->ProcessUid = pid ^ created;
        item->ProcessPath = in.Text();
        item->ProcessCommandLine = in.Text();
        item->ProcessWorkDirectory = in.Text();
        item->ProcessSignName = in.Text();
        if (engine.Insert(item) == 1) keys.push_back(item->ProcessUid);
        else engine.ReleaseItem(item);
        break;
      }
      case 2:  // an exit the monitor reports
        engine.SetUnlive(pid, (op & 0x40) ? vex::kUnknownPid : 8 + 4 * (in.Byte() % 12));
        seam.RemoveProcess(pid);
        break;
      case 3:  // gone without a word, or the clock moves on and a cleanup pass runs
        if (op & 0x40) seam.RemoveProcess(pid);
        seam.Advance(60ull * (in.Byte() % 90));
        engine.ClearDeadItem(60 * (1 + in.Byte() % 60));
        break;
      case 4: {  // a chain by key
        if (keys.empty()) break;
        ProcessItemArray chain;
        if (GetProcessChainByUid(engine, keys[in.Byte() % keys.size()], chain) == 1) CheckChain(chain);
        break;
      }
      default: {  // a chain by id
        ProcessItemArray chain;
        if (GetProcessChain(engine, pid, chain) == 1) CheckChain(chain);
        break;
      }
    }
  }
  return 0;
}
