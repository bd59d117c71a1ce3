// Entry point of the display service MacKalvoscope; it reads no arguments.
#include "kalvoscope_main.h"

int main() { return kalvoscope_main(); }
