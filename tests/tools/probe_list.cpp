#include <cstdio>
int probe_list(int, char**) {
  std::fprintf(stderr, "ERROR: not built yet\n");
  return 1;
}
