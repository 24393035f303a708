// The visit loop: calls each named step and goes where it says.
#include "door/visit_loop.h"

#include "door/steps.h"

Step RunStep(Step step, Visit& visit) {
  switch (step) {  // no default: -Wswitch names any step left out
    case Step::VisitStart: return VisitStart(visit);
    case Step::CurrencyDecision: return CurrencyDecision(visit);
    case Step::DetectTerminal: return DetectTerminal(visit);
    case Step::ScanIcons: return ScanIcons(visit);
    case Step::DeliveryMenu: return DeliveryMenu(visit);
    case Step::SendArchive: return SendArchive(visit);
    case Step::AutoInstall: return AutoInstall(visit);
    case Step::NothingToSend: return NothingToSend(visit);
    case Step::ConfirmAbort: return ConfirmAbort(visit);
    case Step::FinishVisit: return FinishVisit(visit);
    case Step::AbortVisit: return AbortVisit(visit);
    case Step::ErrorExit: return ErrorExit(visit);
    case Step::Done: break;
  }
  return Step::Done;
}

Outcome RunVisit(Visit& visit, Step first) {
  for (Step step = first; step != Step::Done;) step = RunStep(step, visit);
  return visit.outcome;
}
