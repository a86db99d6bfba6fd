// A C++ program that uses the C interface against korvel.dll: it compiles.
#include <korvel/korvel.h>

int main() { return korvel_strerror(KORVEL_OK) != nullptr ? 0 : 1; }
