#include <cstdio>

int main() {
  std::fputs("morvantel-daemon: the daemon's start-up is not built yet\n", stderr);
  return 1;
}
