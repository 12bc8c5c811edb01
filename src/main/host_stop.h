#pragma once
// Ending the App Host: the orderly stop at exit and the immediate one on the
// fatal start path. Both take the child out of its record, so each App Host
// is stopped at most once.

#include "main/host_records.h"

namespace tavrel {

void shutdown_host(HostProcess& process, HostPort& port, ShutdownToken& token);
void kill_host(HostProcess& process);

}  // namespace tavrel
