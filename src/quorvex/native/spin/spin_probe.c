/* The time of one round of the OpenMP runtime's spin, for quorvex._openmp.
 *
 * GNU OpenMP counts its spin (GOMP_SPINCOUNT) in rounds, each one load of
 * the word it waits on and one pause instruction; the pause alone takes
 * from a few to some 150 cycles, depending on the processor. This small
 * library, loaded through ctypes before the runtime, times the same loop so
 * that the rounds can be set for a length of time. It uses no OpenMP and no
 * Python. */
#include <stdint.h>
#include <time.h>

static inline void relax(void) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ volatile("yield" ::: "memory");
#else
    __asm__ volatile("" ::: "memory");
#endif
}

static int64_t now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

/* Nanoseconds a round takes: the least of `passes` passes of `rounds` rounds
 * (the least, so that a pass the system interrupted does not count). */
__attribute__((visibility("default"))) double quorvex_spin_round_ns(int rounds, int passes) {
    volatile int word = 0;
    double best = 0;
    for (int p = 0; p < passes; ++p) {
        const int64_t start = now_ns();
        for (int i = 0; i < rounds; ++i) {
            if (word != 0) break;
            relax();
        }
        const double each = (double)(now_ns() - start) / (rounds > 0 ? rounds : 1);
        if (p == 0 || each < best) best = each;
    }
    return best;
}
