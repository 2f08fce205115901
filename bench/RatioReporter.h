// Console output plus ratios between named benchmarks, printed at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

// Prints the usual console table while keeping one time per benchmark function, then prints the
// requested ratios after it. ReportRuns fills the map that Finalize reads, so a ratio may name
// benchmarks in any order and with different time units.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    struct Ratio {
        std::string label;
        std::string numerator;
        std::string denominator;
        std::string subtrahend = {}; // when set: (numerator - subtrahend) / denominator
    };
    explicit RatioReporter(std::vector<Ratio> ratios) : ConsoleReporter(OO_Tabular), m_ratios(std::move(ratios)) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // A later run replaces an earlier one of the same function, so a median reported after its
        // repetitions is what stays. Dividing by the unit's multiplier gives seconds: 250 ns / 1e9
        // = 2.5e-7.
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
                m_seconds[run.run_name.function_name] =
                    run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n");
        for (const auto& r : m_ratios) {
            const auto n = m_seconds.find(r.numerator);
            const auto d = m_seconds.find(r.denominator);
            const auto m = r.subtrahend.empty() ? m_seconds.end() : m_seconds.find(r.subtrahend);
            // A name that never ran, as under a filter, or a zero denominator drops the ratio
            // silently; an unknown subtrahend does too, further down.
            if (n == m_seconds.end() || d == m_seconds.end() || d->second <= 0)
                continue;
            if (r.subtrahend.empty())
                std::printf("%-48s %6.2f  (%s / %s)\n", r.label.c_str(), n->second / d->second, r.numerator.c_str(),
                            r.denominator.c_str());
            else if (m != m_seconds.end())
                std::printf("%-48s %6.2f  ((%s - %s) / %s)\n", r.label.c_str(), (n->second - m->second) / d->second,
                            r.numerator.c_str(), r.subtrahend.c_str(), r.denominator.c_str());
        }
    }

private:
    std::vector<Ratio> m_ratios;
    std::map<std::string, double> m_seconds;
};
