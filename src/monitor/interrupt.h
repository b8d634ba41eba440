#pragma once
// The process-wide interrupt request set by the program's signal handlers
// (SIGINT, SIGTERM) and polled by the monitoring loop.
//
// request_interrupt is async-signal-safe: it only stores to a lock-free
// atomic. The loop in NWRRecorder::start reads and clears it.

namespace nimbuswatch::monitor {

void request_interrupt(int signo) noexcept;
// The signal number last requested, or 0 when none is pending.
int pending_interrupt() noexcept;
void clear_interrupt() noexcept;

}  // namespace nimbuswatch::monitor
