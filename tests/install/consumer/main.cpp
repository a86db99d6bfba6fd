// The smallest outside program: it links the installed library and checks the headers match it.
#include <korvel/version.h>

#include <cstdio>
#include <cstring>

int main() {
  std::printf("Korvel %s\n", Korvel::Version());
  return std::strcmp(Korvel::Version(), KORVEL_VERSION_STRING) == 0 ? 0 : 1;
}
