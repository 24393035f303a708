// Placeholder until the delivery menu lands.
#include "door/visit.h"

Step DeliveryMenu(Visit&) { return Step::Done; }
Step SendArchive(Visit&) { return Step::Done; }
