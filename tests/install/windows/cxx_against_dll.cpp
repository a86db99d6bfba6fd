// A C++ program that includes a C++ header against korvel.dll: it must stop here with the message
// that the DLL offers the C interface only.
#include <korvel/analysis.h>

int main() { return 0; }
