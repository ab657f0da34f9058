// The peak memory of one access-log collection pass, in a process of its own: the resident
// high-water mark is reset (/proc/self/clear_refs), one pass reads a file of fresh lines, and the
// rise of the mark over the resident set before the pass is printed beside the bytes read. With
// "--tree" the pass is the one the collector made before it streamed (a record per line, an
// ordered JSON tree, its dump and a copy), as the peer the streamed pass is read against.
// Run by bench/daemon/bench_daemon.py: bench_accesslog_peak [--tree] [MiB]
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "report/ZemCollectQORLogManager.h"
#include "tests/support/ProcStatus.h"

namespace ravaviza {

namespace {

const std::string kLine =
    "\"2026-12-11 08:00:00\",\"host-01\",\"curl\",\"4242\",\"50000\",\"8080\",\"10.0.0.5\",\"93.184.216.34\","
    "\"443\",\"GET\",\"https://intranet.test/app?q=1,2\",\"https://intranet.test/\",\"agent \"\"x\"\"\","
    "\"5f2c9e1a-trace\",\"amy\"\n";

using testsupport::statusKiB;

// The pass as it was: records, an ordered JSON tree, its dump, and the dump copied into bytes.
std::vector<uint8_t> treePass(const std::string& path, uint64_t limit) {
    auto reader = ZemLineReader::initWithFilePath(path);
    std::vector<ZemCollectQORLogManager::Record> records;
    while (reader && reader->m_currentOffset() < limit) {
        auto line = reader->readLine();
        if (!line) break;
        records.push_back(ZemCollectQORLogManager::parseStrToDic(*line));
    }
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& record : records) {
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        for (const auto& [key, value] : record) object[key] = value;
        array.push_back(std::move(object));
    }
    const std::string text = array.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return {text.begin(), text.end()};
}

}  // namespace

}  // namespace ravaviza

int main(int argc, char** argv) {
    using namespace ravaviza;
    bool tree = false;
    double mib = 4.0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tree") == 0) {
            tree = true;
        } else {
            mib = std::atof(argv[i]);
        }
    }
    char tmpl[] = "/tmp/rav-bench-accesslog-peak-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    const uint64_t bytes = static_cast<uint64_t>(mib * 1024 * 1024) / kLine.size() * kLine.size();
    {
        std::ofstream out(dir / "nimbrel_access.log");
        for (uint64_t written = 0; written < bytes; written += kLine.size()) out << kLine;
    }
    size_t handed = 0;
    ZemCollectQORLogManager collector([&](const std::vector<uint8_t>& data) { handed += data.size(); },
                                      (dir / "qoraccesslog.archive").string(), dir.string());
    // Resets the high-water mark to the resident set of now.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = statusKiB("VmRSS");
    if (tree) {
        handed =
            treePass((dir / "nimbrel_access.log").string(), ZemCollectQORLogManager::kMaxBytesPerPass).size();
    } else {
        collector.CheckfilesInfo();
    }
    const long peak = statusKiB("VmHWM");
    std::filesystem::remove_all(dir);
    const uint64_t read = std::min<uint64_t>(bytes, ZemCollectQORLogManager::kMaxBytesPerPass);
    std::printf("{\"read\": %llu, \"handed\": %zu, \"rss_before_kib\": %ld, \"peak_kib\": %ld}\n",
                static_cast<unsigned long long>(read), handed, before, peak);
    return 0;
}
