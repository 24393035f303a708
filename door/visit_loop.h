// The visit loop: the top of the visit, above every step.
#pragma once

#include "door/visit.h"

/// Runs one step and returns the next: the body of RunVisit's loop.
Step RunStep(Step step, Visit& visit);

/// Runs steps from first until one returns Step::Done; the outcome tells main how to end.
Outcome RunVisit(Visit& visit, Step first);
