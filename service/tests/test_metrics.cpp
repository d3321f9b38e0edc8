// The exposition text a Prometheus server parses: one HELP and TYPE per
// family, label values escaped, histogram buckets cumulative with a value on
// a bound counted in that bound's bucket.
#include <gtest/gtest.h>

#include "metrics/metrics.h"

namespace bwl {
namespace {

// Each test fills a registry or a Metrics object of its own and compares the text that Render
// returns. The first two compare the whole output, so family order, label escapes and number
// format are all pinned; the last searches for single lines. Here the two counters share one
// family, yet each reference from AddCounter keeps its own count: 1 + 2 gives 3 for "ok".
TEST(Metrics, FamiliesSeriesAndEscapedLabels) {
    MetricRegistry registry;
    Counter &ok = registry.AddCounter("bwl_things_total", "Things.", {{"result", "ok"}});
    Counter &odd = registry.AddCounter("bwl_things_total", "Things.", {{"result", "a\"b\\c\nd"}});
    double level = 3;
    // The callback captures level by reference and is read at Render: the output shows 0.5, set
    // after registration, not 3. The variable must outlive every Render.
    registry.AddGauge("bwl_level", "A level.", [&level] { return level; });
    ok.Add();
    ok.Add(2);
    odd.Add();
    level = 0.5;
    EXPECT_EQ(registry.Render(),
              "# HELP bwl_things_total Things.\n"
              "# TYPE bwl_things_total counter\n"
              "bwl_things_total{result=\"ok\"} 3\n"
              "bwl_things_total{result=\"a\\\"b\\\\c\\nd\"} 1\n"
              "# HELP bwl_level A level.\n"
              "# TYPE bwl_level gauge\n"
              "bwl_level 0.5\n");
    // A family has one type, so reusing a counter's name for a gauge throws.
    EXPECT_THROW(registry.AddGauge("bwl_things_total", "Not a gauge.", [] { return 0.0; }), std::invalid_argument);
}

TEST(Metrics, HistogramBucketsAreCumulative) {
    MetricRegistry registry;
    Histogram &h = registry.AddHistogram("bwl_wait_seconds", "Waits.", {0.1, 1});
    // 0.05 and 0.1 fall under 0.1, giving 2; 0.5 and 1.0 raise the next bucket to 4; 7.0 counts
    // only in +Inf, giving 5, which equals the count.
    for (double v : {0.05, 0.1, 0.5, 1.0, 7.0})
        h.Observe(v);
    EXPECT_EQ(registry.Render(),
              "# HELP bwl_wait_seconds Waits.\n"
              "# TYPE bwl_wait_seconds histogram\n"
              "bwl_wait_seconds_bucket{le=\"0.1\"} 2\n"
              "bwl_wait_seconds_bucket{le=\"1\"} 4\n"
              "bwl_wait_seconds_bucket{le=\"+Inf\"} 5\n"
              "bwl_wait_seconds_sum 8.65\n"
              "bwl_wait_seconds_count 5\n");
}

TEST(Metrics, WebRequestsByStatusClass) {
    Metrics metrics;
    metrics.WebRequest(200, 0.001);
    metrics.WebRequest(302, 0.001);
    metrics.WebRequest(404, 0.001);
    metrics.WebRequest(999, 0.001);  // out of range: counted as 5xx, not out of bounds
    std::string text = metrics.Render();
    // The newline ending each fragment fixes the whole value, so a count of 10 could not pass as
    // 1.
    for (const char *line : {"bwl_web_requests_total{code=\"2xx\"} 1\n", "bwl_web_requests_total{code=\"3xx\"} 1\n",
                             "bwl_web_requests_total{code=\"4xx\"} 1\n", "bwl_web_requests_total{code=\"5xx\"} 1\n",
                             "bwl_web_request_duration_seconds_count 4\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace bwl
