#include "bench/report.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>

namespace kelvo {

namespace {

bool usable(double v)
{
    return isfinite(v) && v > 0;
}

std::string formatValue(double v)
{
    char text[64];
    const double magnitude = fabs(v);
    if (magnitude >= 1000 || magnitude == 0)
        snprintf(text, sizeof text, "%.0f", v);
    else if (magnitude >= 10)
        snprintf(text, sizeof text, "%.1f", v);
    else
        snprintf(text, sizeof text, "%.4g", v);
    return text;
}

std::string jsonString(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

} // namespace

benchReport::row benchReport::addRow(part where, const std::string& label, const std::string& unit,
                                     const std::string& hostKey, const std::string& baselineKey,
                                     const std::string& ratioKey)
{
    mRows.push_back({where, label, unit, hostKey, baselineKey, ratioKey});
    for (const std::string* key : {&hostKey, &baselineKey})
        if (!key->empty())
            mUnits[*key] = unit;
    if (!ratioKey.empty())
        mUnits[ratioKey] = "ratio";
    return row(this, mRows.size() - 1);
}

void benchReport::addHeading(part where, const std::string& label)
{
    mRows.push_back({where, label, "", "", "", ""});
}

void benchReport::row::set(double host) const
{
    mReport->set(mReport->mRows[mIndex].hostKey, host);
}

void benchReport::row::set(double host, double baseline) const
{
    const rowKeys& keys = mReport->mRows[mIndex];
    mReport->set(keys.hostKey, host);
    mReport->set(keys.baselineKey, baseline);
    mReport->set(keys.ratioKey, host / baseline);
}

void benchReport::set(const std::string& key, double value)
{
    if (!key.empty())
        mValues[mPrefix + key] = value;
}

void benchReport::addHost(const std::string& name, const std::string& keyPrefix)
{
    mHosts.push_back({name, keyPrefix});
}

std::vector<benchReport::hostColumns> benchReport::hosts() const
{
    if (mHosts.empty())
        return {{"host", ""}};
    return mHosts;
}

std::vector<const benchReport::rowKeys*> benchReport::inTableOrder() const
{
    std::vector<const rowKeys*> rows;
    for (const rowKeys& r : mRows)
        rows.push_back(&r);
    std::stable_sort(rows.begin(), rows.end(),
                     [](const rowKeys* a, const rowKeys* b) { return a->where < b->where; });
    return rows;
}

std::vector<std::string> benchReport::unmeasured() const
{
    std::vector<std::string> missing;
    for (const hostColumns& h : hosts()) {
        for (const rowKeys* r : inTableOrder()) {
            for (const std::string* key : {&r->hostKey, &r->baselineKey, &r->ratioKey}) {
                if (key->empty())
                    continue;
                auto it = mValues.find(h.prefix + *key);
                if (it == mValues.end() || !usable(it->second))
                    missing.push_back(h.prefix + *key);
            }
        }
    }
    return missing;
}

std::string benchReport::cell(const std::string& key, const std::string& unit) const
{
    if (key.empty())
        return "";
    auto it = mValues.find(key);
    if (it == mValues.end())
        return "(missing)";
    return unit.empty() ? formatValue(it->second) : formatValue(it->second) + " " + unit;
}

void benchReport::print(const std::string& title) const
{
    printf("%s\n", title.c_str());
    for (const auto& n : mNotes)
        printf("  %s: %s\n", n.first.c_str(), n.second.c_str());
    // Each host's three columns side by side; the baseline is measured
    // again beside each host, so that each ratio is of figures taken at
    // the same time.
    const std::vector<hostColumns> all = hosts();
    printf("%-58s", "measurement");
    for (const hostColumns& h : all)
        printf(" %16s %16s %14s", h.name.c_str(), "baseline", (h.name + "/baseline").c_str());
    printf("\n%s\n", std::string(58 + all.size() * (16 + 16 + 14 + 3), '-').c_str());
    for (const rowKeys* r : inTableOrder()) {
        printf("%-58s", r->label.c_str());
        for (const hostColumns& h : all) {
            auto key = [&](const std::string& k) { return k.empty() ? k : h.prefix + k; };
            printf(" %16s %16s %14s", cell(key(r->hostKey), r->unit).c_str(),
                   cell(key(r->baselineKey), r->unit).c_str(), cell(key(r->ratioKey), "").c_str());
        }
        printf("\n");
    }
    fflush(stdout);
}

bool benchReport::writeJson(const std::string& path) const
{
    FILE* out = fopen(path.c_str(), "w");
    if (!out)
        return false;
    fprintf(out, "{\n  \"notes\": {");
    bool firstEntry = true;
    for (const auto& n : mNotes) {
        fprintf(out, "%s\n    %s: %s", firstEntry ? "" : ",", jsonString(n.first).c_str(),
                jsonString(n.second).c_str());
        firstEntry = false;
    }
    fprintf(out, "\n  },\n  \"figures\": {");
    firstEntry = true;
    for (const hostColumns& h : hosts()) {
        for (const auto& u : mUnits) {
            const std::string key = h.prefix + u.first;
            auto it = mValues.find(key);
            char value[64] = "null";
            if (it != mValues.end() && isfinite(it->second))
                snprintf(value, sizeof value, "%.9g", it->second);
            fprintf(out, "%s\n    %s: {\"value\": %s, \"unit\": %s}", firstEntry ? "" : ",",
                    jsonString(key).c_str(), value, jsonString(u.second).c_str());
            firstEntry = false;
        }
    }
    fprintf(out, "\n  }\n}\n");
    return fclose(out) == 0;
}

} // namespace kelvo
