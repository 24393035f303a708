// Placeholder until automatic installation lands.
#include "door/visit.h"

Step AutoInstall(Visit&) { return Step::Done; }
