// What every benchmark measures with: a fine clock and the median of runs.
#ifndef BWL_BENCH_CLOCK_H
#define BWL_BENCH_CLOCK_H

#include <windows.h>

#include <algorithm>
#include <vector>

// Seconds from the performance counter.
inline double Now() {
    static LARGE_INTEGER frequency;
    if (frequency.QuadPart == 0)
        QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return (double)t.QuadPart / (double)frequency.QuadPart;
}

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

#endif
