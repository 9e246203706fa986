// The benchmark's figures: declared up front as rows of the printed table
// (host value, and where there is one the baseline value and the ratio of
// the two), filled in as they are measured, printed as one table and written
// as JSON. A figure that was declared but never measured, or whose value is
// zero, negative or not finite, makes the run count as failed.
#ifndef KELVO_BENCH_REPORT_H
#define KELVO_BENCH_REPORT_H

#include <map>
#include <string>
#include <vector>

class benchReport {
public:
    // A row of the table. Keys name figures in the JSON; an empty key leaves
    // that column empty.
    void addRow(const std::string& label, const std::string& unit, const std::string& hostKey,
                const std::string& baselineKey = "", const std::string& ratioKey = "");
    void set(const std::string& key, double value);
    // Also fills the ratio of the row whose host key is hostKey.
    void setPair(const std::string& hostKey, double host, const std::string& baselineKey,
                 double baseline, const std::string& ratioKey);
    void note(const std::string& key, const std::string& value) { mNotes[key] = value; }

    // Keys of declared figures that are missing or not usable.
    std::vector<std::string> unmeasured() const;

    void print(const std::string& title) const;
    bool writeJson(const std::string& path) const;

private:
    struct row {
        std::string label;
        std::string unit;
        std::string hostKey;
        std::string baselineKey;
        std::string ratioKey;
    };
    std::string cell(const std::string& key, const std::string& unit) const;
    std::vector<row> mRows;
    std::map<std::string, double> mValues;
    std::map<std::string, std::string> mUnits;
    std::map<std::string, std::string> mNotes;
};

#endif
