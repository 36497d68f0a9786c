// Loads the shared object named on the command line with dlopen, as a program that chooses its
// libraries at run time would: exits 0 when it loads, 1 (saying why) when it does not.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
    return 2;
  }
  void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  dlclose(lib);
  return 0;
}
