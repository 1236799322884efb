#pragma once
// The endpoints of the Wine test environment as scripts/setup.sh listed them when it made the
// prefix ($ZAD_WINE_ENV/endpoints.txt): per endpoint its flow, endpoint id, friendly name, GUID
// without braces and wave device id, in the order Wine lists them (per flow, the wave ids count up
// from 0, the default first). Under Wine the file is read through its Z: path.
#include <zuncore/utility/strings.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zadtest {

struct EndpointRow {
    bool input = false;
    std::string id;   // "{0.0.0.00000000}.{5A17E001-0000-4000-8000-000000000001}"
    std::string name; // "Out: default"
    std::string guid; // "5A17E001-0000-4000-8000-000000000001"
    int waveId = -1;

    zuncore::UTF16String Id() const { return zuncore::utility::UTF8to16(id); }
    zuncore::UTF16String Name() const { return zuncore::utility::UTF8to16(name); }
    zuncore::UTF16String Guid() const { return zuncore::utility::UTF8to16(guid); }
};

struct EndpointTable {
    std::vector<EndpointRow> render;
    std::vector<EndpointRow> capture;
    unsigned waveOutCount = 0;
    unsigned waveInCount = 0;
    std::string error; // empty when the file was read

    const std::vector<EndpointRow>& Rows(bool input) const { return input ? capture : render; }
    const EndpointRow* Find(const std::string& name) const
    {
        for (const auto* rows : {&render, &capture})
            for (const auto& row : *rows)
                if (row.name == name)
                    return &row;
        return nullptr;
    }
};

// A Unix path as the program opens it: under Wine through its Z: drive.
inline std::string ProgramPath(std::string path)
{
#ifdef _WIN32
    for (char& c : path)
        if (c == '/')
            c = '\\';
    path = "Z:" + path;
#endif
    return path;
}

inline std::string EndpointTablePath()
{
    const char* dir = std::getenv("ZAD_WINE_ENV");
    if (!dir || !*dir)
        return {};
    return ProgramPath(std::string(dir) + "/endpoints.txt");
}

inline EndpointTable LoadEndpointTable()
{
    EndpointTable table;
    const std::string path = EndpointTablePath();
    if (path.empty()) {
        table.error = "ZAD_WINE_ENV is not set (run the test through scripts/wine-run)";
        return table;
    }
    std::ifstream in(path);
    if (!in) {
        table.error = "cannot read " + path + " (run scripts/setup.sh)";
        return table;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> cells;
        std::stringstream fields(line);
        std::string cell;
        while (std::getline(fields, cell, '\t'))
            cells.push_back(cell);
        if (cells.size() == 2 && (cells[0] == "waveOut" || cells[0] == "waveIn")) {
            (cells[0] == "waveOut" ? table.waveOutCount : table.waveInCount) =
                static_cast<unsigned>(std::strtoul(cells[1].c_str(), nullptr, 10));
            continue;
        }
        if (cells.size() != 5 || (cells[0] != "render" && cells[0] != "capture")) {
            table.error = path + ": unexpected line \"" + line + "\" (run scripts/setup.sh)";
            return table;
        }
        EndpointRow row;
        row.input = cells[0] == "capture";
        row.id = cells[1];
        row.name = cells[2];
        row.guid = cells[3];
        row.waveId = std::atoi(cells[4].c_str());
        (row.input ? table.capture : table.render).push_back(row);
    }
    if (table.render.empty() && table.capture.empty())
        table.error = path + " lists no endpoints";
    return table;
}

} // namespace zadtest
