#include "metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <stdexcept>

namespace bwl {
namespace {

// Prometheus's text format: a label value escapes \, " and newline.
std::string Escaped(const std::string &value) {
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

std::string Number(double value) {
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    if (std::isnan(value))
        return "NaN";
    // The shortest text that reads back as the same double.
    char text[64];
    std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

std::string LabelText(const MetricLabels &labels, const std::string &extra_name = {}, const std::string &extra = {}) {
    std::string out;
    for (const auto &[name, value] : labels)
        out += (out.empty() ? "" : ",") + name + "=\"" + Escaped(value) + "\"";
    if (!extra_name.empty())
        out += (out.empty() ? "" : ",") + extra_name + "=\"" + extra + "\"";
    return out.empty() ? out : "{" + out + "}";
}

}  // namespace

Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)), counts_(bounds_.size() + 1, 0) {
    if (!std::is_sorted(bounds_.begin(), bounds_.end()))
        throw std::invalid_argument("a histogram's bounds go up");
}

void Histogram::Observe(double value) {
    auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
    counts_[static_cast<std::size_t>(bucket)]++;
    sum_ += value;
    count_++;
}

struct MetricRegistry::Family {
    std::string name, help, type;
    struct Series {
        MetricLabels labels;
        std::unique_ptr<Counter> counter;
        std::unique_ptr<Histogram> histogram;
        std::function<double()> read;
    };
    std::vector<Series> series;
};

MetricRegistry::MetricRegistry() = default;
MetricRegistry::~MetricRegistry() = default;

MetricRegistry::Family &MetricRegistry::FamilyOf(const std::string &name, const std::string &help, const char *type) {
    for (auto &f : families_)
        if (f->name == name) {
            if (f->type != type)
                throw std::invalid_argument("metric " + name + " is a " + f->type + ", not a " + type);
            return *f;
        }
    families_.push_back(std::make_unique<Family>(Family{name, help, type, {}}));
    return *families_.back();
}

Counter &MetricRegistry::AddCounter(const std::string &name, const std::string &help, MetricLabels labels) {
    auto &series = FamilyOf(name, help, "counter").series.emplace_back();
    series.labels = std::move(labels);
    series.counter = std::make_unique<Counter>();
    return *series.counter;
}

Histogram &MetricRegistry::AddHistogram(const std::string &name, const std::string &help, std::vector<double> bounds,
                                        MetricLabels labels) {
    auto &series = FamilyOf(name, help, "histogram").series.emplace_back();
    series.labels = std::move(labels);
    series.histogram = std::make_unique<Histogram>(std::move(bounds));
    return *series.histogram;
}

void MetricRegistry::AddGauge(const std::string &name, const std::string &help, std::function<double()> read,
                              MetricLabels labels) {
    auto &series = FamilyOf(name, help, "gauge").series.emplace_back();
    series.labels = std::move(labels);
    series.read = std::move(read);
}

void MetricRegistry::AddCounterFunction(const std::string &name, const std::string &help,
                                        std::function<double()> read, MetricLabels labels) {
    auto &series = FamilyOf(name, help, "counter").series.emplace_back();
    series.labels = std::move(labels);
    series.read = std::move(read);
}

std::string MetricRegistry::Render() const {
    std::string out;
    for (const auto &f : families_) {
        out += "# HELP " + f->name + " " + f->help + "\n# TYPE " + f->name + " " + f->type + "\n";
        for (const auto &s : f->series) {
            if (s.histogram) {
                const Histogram &h = *s.histogram;
                std::uint64_t cumulative = 0;
                for (std::size_t i = 0; i <= h.Bounds().size(); i++) {
                    cumulative += h.Counts()[i];
                    std::string le = i < h.Bounds().size() ? Number(h.Bounds()[i]) : "+Inf";
                    out += f->name + "_bucket" + LabelText(s.labels, "le", le) + " " + std::to_string(cumulative) + "\n";
                }
                out += f->name + "_sum" + LabelText(s.labels) + " " + Number(h.Sum()) + "\n";
                out += f->name + "_count" + LabelText(s.labels) + " " + std::to_string(h.Count()) + "\n";
                continue;
            }
            double value = s.counter ? s.counter->Value() : s.read();
            out += f->name + LabelText(s.labels) + " " + Number(value) + "\n";
        }
    }
    return out;
}

Metrics::Metrics() {
    const char *sign_on_results[] = {"ok", "wrong_password", "held_off", "unavailable", "suspended", "account_changed"};
    for (int i = 0; i < 6; i++)
        sign_ons_[i] = &registry_.AddCounter("bwl_sign_ons_total", "Sign-on attempts answered, by result.",
                                             {{"result", sign_on_results[i]}});
    const char *im_results[] = {"delivered", "kept_as_mail", "refused"};
    for (int i = 0; i < 3; i++)
        ims_[i] = &registry_.AddCounter("bwl_instant_messages_total",
                                        "Instant messages sent by members, by what became of them.",
                                        {{"result", im_results[i]}});
    for (int i = 0; i < 5; i++)
        web_requests_[i] = &registry_.AddCounter("bwl_web_requests_total", "Web requests answered, by status class.",
                                                 {{"code", std::to_string(i + 1) + "xx"}});
    web_seconds_ = &registry_.AddHistogram(
        "bwl_web_request_duration_seconds", "Time from a web request read to its answer ready.",
        {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5});
}

void Metrics::WebRequest(int status, double seconds) {
    int index = std::clamp(status / 100, 1, 5) - 1;
    web_requests_[index]->Add();
    web_seconds_->Observe(seconds);
}

}  // namespace bwl
