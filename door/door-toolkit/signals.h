// SIGHUP and SIGTERM as a flag and a descriptor to poll, so every wait notices a caller who is gone.
#pragma once

/// Installs the handlers (once) and ignores SIGPIPE, so a failed write shows as an error instead of ending the door.
void InstallHangupSignals();

/// True once SIGHUP or SIGTERM has arrived.
bool HangupSignalReceived();

/// A descriptor that becomes readable when SIGHUP or SIGTERM arrives (a self-pipe); -1 before InstallHangupSignals.
int HangupSignalFd();
