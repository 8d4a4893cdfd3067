// The exit statuses of the vorlen command, all in one place: every command and every rank
// leaves with one of these, and `vorlen --help` lists them from here.
//
//   0        the command did what it was asked
//   1        a runtime failure: a file that cannot be read or written, a damaged checkpoint,
//            a step whose loss is not finite, ...
//   2        a usage error: flags, values or paths the command cannot run with, found before
//            any work starts
//   3        a communication failure: a peer rank died, stalled or never came, or the rank
//            failed only because another rank did
//   128 + N  stopped by signal N (a training run saves a checkpoint first; 143 for SIGTERM,
//            130 for SIGINT)
#pragma once

namespace vorlen::tools {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
/// A rank whose collective, transfer or rendezvous failed because a peer died, stalled, was
/// cut off or never came (CommError), or that failed only because another rank did
/// (PeerFailure).
inline constexpr int kExitPeerFailure = 3;

/// The status of a command stopped by signal `sig`.
constexpr int exit_status_for_signal(int sig) { return 128 + sig; }

/// The table of statuses, as `vorlen --help` shows it.
inline constexpr const char* kExitStatusHelp =
    "exit status:\n"
    "  0        done\n"
    "  1        a runtime failure (a file that cannot be read or written, a damaged checkpoint, a loss\n"
    "           that is not finite, ...)\n"
    "  2        a usage error: flags, values or paths the command cannot run with, found before any work\n"
    "  3        a communication failure: a peer rank died, stalled or never came\n"
    "  128 + N  stopped by signal N (train saves a checkpoint first): 143 for SIGTERM, 130 for SIGINT\n";

}  // namespace vorlen::tools
