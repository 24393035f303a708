// The named steps of a visit. Each is a plain function that returns the next step; visit_loop runs them.
#pragma once

#include "door/visit.h"

/// Start-up after DoorStart: configuration lines 5 to 8, TodayStamp, the log, KAVEN.DAT, the caller.
/// Returns the first step of the loop (VisitStart), or the step a failure leads to (ErrorExit, or Done with the
/// visit's outcome set, e.g. all record files full).
Step StartVisit(Visit& visit, TextItemReader& config_rest);

Step VisitStart(Visit& visit);        // start_up.cc
Step CurrencyDecision(Visit& visit);  // start_up.cc
Step DetectTerminal(Visit& visit);    // detect_terminal.cc
Step ScanIcons(Visit& visit);         // scan_icons.cc
Step DeliveryMenu(Visit& visit);      // delivery.cc
Step SendArchive(Visit& visit);       // delivery.cc
Step AutoInstall(Visit& visit);       // auto_install.cc
Step NothingToSend(Visit& visit);     // closing.cc
Step ConfirmAbort(Visit& visit);      // closing.cc
Step FinishVisit(Visit& visit);       // closing.cc
Step AbortVisit(Visit& visit);        // closing.cc
Step ErrorExit(Visit& visit);         // closing.cc
