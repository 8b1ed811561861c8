// Entry point of tw-es-query.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-help") == 0 ||
        std::strcmp(argv[i], "-h") == 0) {
      std::printf("Usage of tw-es-query:\n  (options are registered by the configuration module)\n");
      return 0;
    }
  }
  std::fprintf(stderr, "tw-es-query: the run sequence is not built yet; try --help\n");
  return 1;
}
