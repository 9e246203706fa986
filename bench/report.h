// The benchmark's figures: declared up front as rows of the printed table
// (host value, and where there is one the baseline value and the ratio of
// the two; for each host measured), filled in as they are measured, printed
// as one table and written as JSON. A figure that was declared but never measured, or whose value is
// zero, negative or not finite, makes the run count as failed.
#ifndef KELVO_BENCH_REPORT_H
#define KELVO_BENCH_REPORT_H

#include <map>
#include <string>
#include <vector>

namespace kelvo {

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

    // The hosts measured with the same rows, one group of columns each: a
    // host's figures are the rows' keys with its prefix before them. Without
    // any, there is one host, with no prefix.
    void addHost(const std::string& name, const std::string& keyPrefix);
    // set() and setPair() put this prefix before every key from now on.
    void setKeyPrefix(const std::string& prefix) { mPrefix = prefix; }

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
    struct hostColumns {
        std::string name;
        std::string prefix;
    };
    std::string cell(const std::string& key, const std::string& unit) const;
    std::vector<hostColumns> hosts() const;
    std::vector<row> mRows;
    std::vector<hostColumns> mHosts;
    std::string mPrefix;
    std::map<std::string, double> mValues;
    std::map<std::string, std::string> mUnits;
    std::map<std::string, std::string> mNotes;
};

}  // namespace kelvo

#endif
