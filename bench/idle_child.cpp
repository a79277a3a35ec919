// A process that does nothing until it is ended: the children the Init benchmark starts.
#include <windows.h>

int main() {
  ::Sleep(INFINITE);
  return 0;
}
