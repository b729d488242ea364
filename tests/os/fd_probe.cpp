// Started by the descriptor tests: for each descriptor number on its command
// line, prints "<n> open" or "<n> closed", as this process inherited it.
// Nothing is opened before the check, so no number is taken by the probe.

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const int fd = std::atoi(argv[i]);
    std::printf("%d %s\n", fd, ::fcntl(fd, F_GETFD) >= 0 ? "open" : "closed");
  }
  return 0;
}
