// A stand-in for a sampling profiler loaded with LD_PRELOAD: before main it
// installs handlers of its own for SIGPROF, which its timer then sends every
// millisecond of CPU time the process uses, and for SIGUSR1 (a profiler's
// "dump now"), as gprof and many profilers do. The program must leave both
// to it.
#include <signal.h>
#include <sys/time.h>

namespace {

volatile sig_atomic_t g_ticks = 0;

extern "C" void on_profiler_signal(int) { g_ticks = g_ticks + 1; }

__attribute__((constructor)) void start_profiling() {
    struct sigaction action {};
    action.sa_handler = on_profiler_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGPROF, &action, nullptr);
    sigaction(SIGUSR1, &action, nullptr);
    const itimerval every_ms{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_PROF, &every_ms, nullptr);
}

}  // namespace
