// Runs a command and reports its wall time, peak resident memory, minor page faults and CPU time
// (from wait4's rusage), so the benchmark needs nothing beyond the compiler.
//
// usage: bench_measure RESULT_FILE COMMAND [ARGS...]
// RESULT_FILE gets one line: "<wall seconds> <peak RSS in KiB> <exit status> <minor faults>
// <user CPU seconds> <system CPU seconds>"; the exit status of bench_measure is the command's
// (128 + signal when it was killed).

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s RESULT_FILE COMMAND [ARGS...]\n", argv[0]);
        return 2;
    }
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 2;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        std::fprintf(stderr, "bench_measure: cannot run %s: %s\n", argv[2], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("wait4");
            return 2;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double wall = static_cast<double>(end.tv_sec - start.tv_sec) +
                        static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 2;
    }
    const auto cpu = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    std::fprintf(out, "%.3f %ld %d %ld %.3f %.3f\n", wall, usage.ru_maxrss, code, usage.ru_minflt, cpu(usage.ru_utime),
                 cpu(usage.ru_stime));
    std::fclose(out);
    return code;
}
