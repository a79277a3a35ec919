/*
 * Collects the lead bytes of the thread's ANSI code page; the set stays empty for single-byte
 * pages or failed queries.
 */
#include <windows.h>

#include "engine/chain_json.h"

vex::LeadByteSet ThreadAnsiLeadBytes() {
  vex::LeadByteSet lead;
  CPINFO info = {};
  if (!::GetCPInfo(CP_THREAD_ACP, &info) || info.MaxCharSize < 2) return lead;
  for (int i = 0; i + 1 < MAX_LEADBYTES && info.LeadByte[i] != 0; i += 2) {
    for (unsigned b = info.LeadByte[i]; b <= info.LeadByte[i + 1] && b < 256; ++b) lead.set(b);
  }
  return lead;
}
