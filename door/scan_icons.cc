// Placeholder until the icon check lands.
#include "door/visit.h"

Step ScanIcons(Visit&) { return Step::Done; }
