// Where the worker threads of a graph computation start.
//
// Both tensor libraries create their workers for each compute call and spin in the first hand-over
// until every worker has arrived. A new thread is queued on its creator's processor, so a worker
// whose creator spins runs only once the creator is preempted, milliseconds later. Each new worker
// is therefore first bound to a processor of its own (the allowed ones in turn, starting after the
// caller's, so the caller's is dealt out last) and set free again once every worker runs; a running
// thread stays where it is, and the scheduler may move it later as it likes. The workers end with
// the caller's own set of allowed processors.
#pragma once

#include <pthread.h>
#include <sched.h>

struct worker_placement {
#if defined(__linux__)
    cpu_set_t allowed;
    int cpus[CPU_SETSIZE];
    int n_cpus = 0;
    int next = 0;
    bool bound = false;

    void init() {
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
            return;
        }
        const int self = sched_getcpu();
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &allowed)) {
                cpus[n_cpus++] = c;
            }
        }
        while (next < n_cpus && cpus[next] <= self) {
            ++next;
        }
    }

    void bind(pthread_t thread) {
        if (n_cpus < 2) {
            return;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus[next % n_cpus], &one);
        ++next;
        bound = pthread_setaffinity_np(thread, sizeof(one), &one) == 0 || bound;
    }

    // workers: any records with a pthread_t member `thread`
    template <typename W> void release(W * workers, int n_workers) {
        if (!bound) {
            return;
        }
        for (int j = 0; j < n_workers; ++j) {
            pthread_setaffinity_np(workers[j].thread, sizeof(allowed), &allowed);
        }
        bound = false;
    }
#else
    void init() {}
    void bind(pthread_t) {}
    template <typename W> void release(W *, int) {}
#endif
};
