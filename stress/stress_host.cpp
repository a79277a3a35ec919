// stress_host.exe CASE [N]: one case of `make stress` (see scripts/stress.sh).
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

#include "stress/stress_cases.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: stress_host storm|storms|cycles|slow|hang|race [N]\n");
    return 2;
  }
  // No error boxes: a fault must end the run with its code, where the runner sees it.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  const unsigned n = argc > 2 ? static_cast<unsigned>(_wtoi(argv[2])) : 0;
  const unsigned m = argc > 3 ? static_cast<unsigned>(_wtoi(argv[3])) : 0;
  const wchar_t* c = argv[1];
  if (!wcscmp(c, L"hold") && argc > 4) return stress::HoldMain(_wtoi(argv[2]), argv[3], static_cast<uint32_t>(_wtoi(argv[4])));
  if (!wcscmp(c, L"storm")) return stress::RunStorm(n ? n : 100000);
  if (!wcscmp(c, L"storms")) return stress::RunRepeatedStorms(n ? n : 5, m ? m : 20000);
  if (!wcscmp(c, L"cycles")) return stress::RunLoadCycles(n ? n : 1000);
  if (!wcscmp(c, L"slow")) return stress::RunSlowSignatures();
  if (!wcscmp(c, L"hang")) return stress::RunHungSignature();
  if (!wcscmp(c, L"race")) return stress::RunLifecycleRace(n ? n : 10);
  fprintf(stderr, "unknown case\n");
  return 2;
}
