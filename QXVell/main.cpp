// The QXVell program: the desktop application with its window and the host service, the
// windowless host where there is no display, or one of the two single-purpose modes.
#include "QXVell/shell/ProgramMain.h"

int main(int argc, char** argv) { return qxvell::programMain(argc, argv); }
