#include "cli/interrupts.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "system/subprocess_tracker.hpp"

namespace elvora::cli {

Interrupts::Interrupts() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A thread of its own waits for the signals, so the response may take locks and write
    // messages, which a signal handler may not.
    std::thread([this, signals] {
        while (true) {
            int received = 0;
            if (sigwait(&signals, &received) != 0)
                continue;
            int presses = received == SIGTERM ? 2 : presses_.load() + 1;
            presses_.store(presses);
            if (presses == 1) {
                std::fputs("Stopping at the next step. Press Ctrl-C again to stop at once.\n",
                           stderr);
            } else {
                std::fputs("Stopping now.\n", stderr);
                subprocess_tracker::kill_all();
            }
        }
    }).detach();
}

}  // namespace elvora::cli
