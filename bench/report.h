// The benchmark's figures: declared up front as rows of the printed table
// (host value, and where there is one the baseline value and the ratio of
// the two; for each host measured), filled in through those rows as they
// are measured, printed as one table and written as JSON. A figure that was
// declared but never measured, or whose value is zero, negative or not
// finite, makes the run count as failed; one that was not declared cannot
// be set.
#ifndef KELVO_BENCH_REPORT_H
#define KELVO_BENCH_REPORT_H

#include <stddef.h>

#include <map>
#include <string>
#include <vector>

namespace kelvo {

class benchReport {
public:
    // Where a row stands in the printed table: the parts in this order, the
    // rows of each in the order they were declared. A measurement declares
    // its rows in the parts they belong to (its memory figures among the
    // others' memory figures).
    enum class part { streaming, roundTrips, push, cycles, memory, startup };

    // A declared row: its figures are set through it and only through it,
    // so that each key is written once, where the row is declared.
    class row {
    public:
        // The host's figure of a row that has no baseline.
        void set(double host) const;
        // The host's figure, the baseline's and their ratio.
        void set(double host, double baseline) const;

    private:
        friend class benchReport;
        row(benchReport* report, size_t index) : mReport(report), mIndex(index) {}
        benchReport* mReport;
        size_t mIndex;
    };

    // A row of the table. Keys name figures in the JSON; rows may share a
    // figure (a baseline measured once stands beside several host figures).
    row addRow(part where, const std::string& label, const std::string& unit, const std::string& hostKey,
               const std::string& baselineKey = "", const std::string& ratioKey = "");
    // A row of its own with no figures, above the rows it introduces.
    void addHeading(part where, const std::string& label);
    void note(const std::string& key, const std::string& value) { mNotes[key] = value; }

    // The hosts measured with the same rows, one group of columns each: a
    // host's figures are the rows' keys with its prefix before them. Without
    // any, there is one host, with no prefix.
    void addHost(const std::string& name, const std::string& keyPrefix);
    // Rows set from now on set the figures of the host with this prefix.
    void setKeyPrefix(const std::string& prefix) { mPrefix = prefix; }

    // Keys of declared figures that are missing or not usable.
    std::vector<std::string> unmeasured() const;

    void print(const std::string& title) const;
    bool writeJson(const std::string& path) const;

private:
    struct rowKeys {
        part where;
        std::string label;
        std::string unit;
        std::string hostKey;
        std::string baselineKey;
        std::string ratioKey;
    };
    struct hostColumns {
        std::string name;
        std::string prefix;
    };
    void set(const std::string& key, double value);
    std::string cell(const std::string& key, const std::string& unit) const;
    std::vector<hostColumns> hosts() const;
    std::vector<const rowKeys*> inTableOrder() const;
    std::vector<rowKeys> mRows;
    std::vector<hostColumns> mHosts;
    std::string mPrefix;
    std::map<std::string, double> mValues;
    std::map<std::string, std::string> mUnits;
    std::map<std::string, std::string> mNotes;
};

} // namespace kelvo

#endif
