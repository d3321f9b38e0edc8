// The service's metrics, served on /metrics in Prometheus's text exposition
// format (serve --metrics ADDR:PORT). A small registry of counters, gauges
// and histograms, all touched on the network thread only, so without locks.
// Names follow Prometheus's rules: bwl_..._total for counters, base units
// (seconds, bytes).
//
// A value that some part of the service keeps anyway (who is signed on, the
// connections open, a transport's byte counts) is read when scraped, through
// a function, instead of being counted twice.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bwl {

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

class Counter {
public:
    void Add(double by = 1) { value_ += by; }
    double Value() const { return value_; }

private:
    double value_ = 0;
};

class Histogram {
public:
    explicit Histogram(std::vector<double> bounds);  // upper bounds, ascending; +Inf is added
    void Observe(double value);
    const std::vector<double> &Bounds() const { return bounds_; }
    const std::vector<std::uint64_t> &Counts() const { return counts_; }  // per bucket, not cumulative
    double Sum() const { return sum_; }
    std::uint64_t Count() const { return count_; }

private:
    std::vector<double> bounds_;
    std::vector<std::uint64_t> counts_;  // one more than bounds_: +Inf
    double sum_ = 0;
    std::uint64_t count_ = 0;
};

class MetricRegistry {
public:
    MetricRegistry();
    ~MetricRegistry();
    MetricRegistry(const MetricRegistry &) = delete;
    MetricRegistry &operator=(const MetricRegistry &) = delete;

    // Each returns an instrument that lives as long as the registry. A family
    // (one name) has one help text and one type; its series differ by labels.
    Counter &AddCounter(const std::string &name, const std::string &help, MetricLabels labels = {});
    Histogram &AddHistogram(const std::string &name, const std::string &help, std::vector<double> bounds,
                            MetricLabels labels = {});
    // Read at each scrape.
    void AddGauge(const std::string &name, const std::string &help, std::function<double()> read,
                  MetricLabels labels = {});
    void AddCounterFunction(const std::string &name, const std::string &help, std::function<double()> read,
                            MetricLabels labels = {});

    // Every family in the text exposition format, version 0.0.4.
    std::string Render() const;

private:
    struct Family;
    Family &FamilyOf(const std::string &name, const std::string &help, const char *type);
    std::vector<std::unique_ptr<Family>> families_;
};

// The service's own instruments.
class Metrics {
public:
    enum class SignOn { ok, wrong_password, held_off, unavailable, suspended, account_changed };
    enum class Im { delivered, kept_as_mail, refused };

    Metrics();

    MetricRegistry &Registry() { return registry_; }
    std::string Render() const { return registry_.Render(); }

    void SignedOn(SignOn result) { sign_ons_[static_cast<int>(result)]->Add(); }
    void ImSent(Im result) { ims_[static_cast<int>(result)]->Add(); }
    // A web request answered with `status`, `seconds` after it was read.
    void WebRequest(int status, double seconds);

private:
    MetricRegistry registry_;
    Counter *sign_ons_[6];
    Counter *ims_[3];
    Counter *web_requests_[5];  // 1xx .. 5xx
    Histogram *web_seconds_;
};

}  // namespace bwl
