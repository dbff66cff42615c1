// engine-probe list SERVER USER PASSWORD WINDOWS_AUTH
// Prints the server's online user databases, one name per line, or "ERROR: " and the error.
#include <cstdio>
#include <string>

#include "common/text.h"
#include "engine/connection/database_list.h"

int probe_list(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: engine-probe list SERVER USER PASSWORD WINDOWS_AUTH\n");
    return 2;
  }
  const std::string flag = common::ascii_lower(argv[3]);
  const bool windows_auth = flag == "1" || flag == "true" || flag == "yes" || flag == "on";
  const engine::DatabaseListResult listed = engine::list_user_databases(argv[0], argv[1], argv[2], windows_auth);
  if (!listed.ok()) {
    std::printf("ERROR: %s\n", listed.error().c_str());
    return 1;
  }
  for (const std::string& name : listed.value()) std::printf("%s\n", name.c_str());
  return 0;
}
