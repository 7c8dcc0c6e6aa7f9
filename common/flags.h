// Process-wide switches, set by start-up from the command line before any other
// part runs and only read afterwards.
#pragma once

extern int debugMode; // 1 after "-S652": diagnostics go to a console
extern int localOnly; // 0 after "-NOLOCALONLY": the Client port listens on every interface
