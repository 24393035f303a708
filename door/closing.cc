// Placeholder until the closing screens land.
#include "door/visit.h"

Step NothingToSend(Visit&) { return Step::Done; }
Step ConfirmAbort(Visit&) { return Step::Done; }
Step FinishVisit(Visit&) { return Step::Done; }
bool RemoveVisitDirectories(Visit&, std::string*) { return true; }
