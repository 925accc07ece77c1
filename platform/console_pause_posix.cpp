// The tool's pause before a console window of its own closes, on every
// system but Windows: none. A terminal outlives the programs it runs, and
// a desktop that starts one in a window of its own keeps that choice to
// itself, so nothing here waits.
#include "platform.h"

namespace platform {

void PauseIfOwnConsole() {}

}  // namespace platform
