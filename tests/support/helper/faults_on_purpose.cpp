// Writes through a null pointer: the crash test's program. With --as-it-comes it leaves the
// crash to the system's own handling (the build's check of its Wine set-up runs it so), else it
// crashes as every child the tests crash on purpose does.
#include <string.h>

#include "common/crashing_child.h"

int main(int argc, char** argv) {
  if (argc < 2 || strcmp(argv[1], "--as-it-comes") != 0) CrashQuietly();
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  return 0;
}
