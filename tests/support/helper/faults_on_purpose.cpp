// Writes through a null pointer and nothing else: the crash test's program.
int main() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  return 0;
}
