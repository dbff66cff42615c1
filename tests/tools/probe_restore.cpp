#include <cstdio>
int probe_restore(int, char**) {
  std::fprintf(stderr, "ERROR: not built yet\n");
  return 1;
}
