// Start-up cost: process start to the first paint of the main window, and peak
// memory, for the program and two baselines, launched in turn; medians and ratios.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Sample {
    double seconds;
    long maxRssKb;
};

Sample launch(const char* program)
{
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t pid = fork();
    if (pid == 0) {
        // Set after the fork, so only the child's environment changes; offscreen needs no display.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        if (!freopen("/dev/null", "w", stderr)) // Qt's start-up notes are not figures
            _exit(126);
        execl(program, program, static_cast<char*>(nullptr));
        // Reached only when execl fails; the nonzero status makes the parent end the whole run.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child, where RUSAGE_CHILDREN would give the largest peak
    // of all children so far.
    wait4(pid, &status, 0, &usage);
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", program);
        std::exit(1);
    }
    // The nanosecond part may be negative: 1.9 s to 2.1 s is 1 - 0.8 = 0.2 s. ru_maxrss is in KiB
    // on Linux.
    return {double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9, usage.ru_maxrss};
}

template <class T>
T median(std::vector<T> values)
{
    // Sorts its own copy and needs at least one value. Of 21 it returns index 10, the middle; an
    // even count gives the upper of the two middle ones.
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
    const char* programs[] = {PROBE_PINPAD, PROBE_PLAIN, PROBE_BARE};
    const char* names[] = {"pinpadtest", "plain Qt, same controls", "bare Qt window"};
    std::vector<double> seconds[3];
    std::vector<long> memory[3];
    for (int i = 0; i < 3; ++i)
        launch(programs[i]); // warm the caches once
    // One launch of each program per round spreads a drift in the machine's load over all three.
    for (int round = 0; round < rounds; ++round)
        for (int i = 0; i < 3; ++i) {
            const Sample s = launch(programs[i]);
            seconds[i].push_back(s.seconds);
            memory[i].push_back(s.maxRssKb);
        }
    std::printf("start-up to first paint, %d launches each, interleaved (medians)\n", rounds);
    for (int i = 0; i < 3; ++i)
        std::printf("  %-26s %8.1f ms %8ld KiB peak\n", names[i], median(seconds[i]) * 1e3, median(memory[i]));
    for (int base : {1, 2})
        std::printf("  pinpadtest / %-24s time %5.2f  memory %5.2f\n", names[base],
                    median(seconds[0]) / median(seconds[base]),
                    double(median(memory[0])) / double(median(memory[base])));
    return 0;
}
