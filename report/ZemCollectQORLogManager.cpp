#include "ZemCollectQORLogManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>

#include "framework/process/FileManager.h"
#include "platform/archive/KeyedArchive.h"
#include "platform/core/Mutex.h"
#include "platform/core/NoDestructor.h"
#include "platform/paths/Paths.h"

namespace ravaviza {

using calix::FileManager;

namespace {

constexpr const char* kKeys[] = {"access_time", "machine_name",   "procname",    "pid",
                                 "src_port",    "agent_port",     "local_ip",    "dest_ip",
                                 "dest_port",   "request_method", "request_url", "request_referer",
                                 "user-agent",  "traceid",        "current_user"};
constexpr std::string_view kCategoryKey = "category";
constexpr std::string_view kCategory = "qoraccesslog";
constexpr size_t kReadChunk = 64 * 1024;
// A longer run of bytes without a line end is cut into lines of this size.
constexpr size_t kMaxLineBytes = 1u << 20;

std::string removing(std::string text, std::string_view characters) {
    std::erase_if(text, [&](char c) { return characters.find(c) != std::string_view::npos; });
    return text;
}

int64_t integerField(const archive::Dictionary& fields, const char* key, int64_t fallback) {
    const auto it = fields.find(key);
    if (it == fields.end()) return fallback;
    return it->second.integer().value_or(fallback);
}

std::string stringField(const archive::Dictionary& fields, const char* key, std::string fallback) {
    const auto it = fields.find(key);
    if (it == fields.end() || !it->second.string()) return fallback;
    return *it->second.string();
}

}  // namespace

// ZemQORFileInfoMode

archive::Object ZemQORFileInfoMode::encode() const {
    return archive::Object{kClassName,
                           {{"fileName", fileName},
                            {"fileModifyTime", fileModifyTime},
                            {"fileCurrentOffset", fileCurrentOffset},
                            {"fileIdentity", fileIdentity}}};
}

std::optional<ZemQORFileInfoMode> ZemQORFileInfoMode::decode(const archive::Value& value) {
    const archive::Object* object = value.object();
    if (!object || object->className != kClassName) return std::nullopt;
    ZemQORFileInfoMode mode;
    mode.fileName = stringField(object->fields, "fileName", mode.fileName);
    mode.fileModifyTime = stringField(object->fields, "fileModifyTime", mode.fileModifyTime);
    mode.fileCurrentOffset = std::max<int64_t>(0, integerField(object->fields, "fileCurrentOffset", 0));
    mode.fileIdentity = integerField(object->fields, "fileIdentity", 0);
    return mode;
}

// ZemLineReader

void ZemLineReader::systemConsole(const std::string& line) {
    ::syslog(LOG_NOTICE, "%s", line.c_str());
}

std::optional<ZemLineReader> ZemLineReader::initWithFilePath(const std::string& path,
                                                             const ConsoleWriter& console) {
    if (path.empty()) return std::nullopt;
    fileio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    ZemLineReader reader;
    reader.fd_ = std::move(fd);
    reader.totalFileLength_ = static_cast<uint64_t>(st.st_size);
    reader.identity_ = static_cast<int64_t>(st.st_ino);
    const size_t slash = path.find_last_of('/');
    reader.fileName_ = slash == std::string::npos ? path : path.substr(slash + 1);
    std::tm local{};
    const time_t mtime = st.st_mtim.tv_sec;
    char text[32];
    if (::localtime_r(&mtime, &local) && std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) > 0)
        reader.modefyTime_ = text;
    if (console) console(std::to_string(reader.totalFileLength_) + " characters in " + reader.fileName_);
    return reader;
}

void ZemLineReader::setM_currentOffset(uint64_t offset) {
    currentOffset_ = offset;
    buffer_.clear();
    bufferOffset_ = offset;
}

// Reads the next chunk after what is buffered, never past the length the file had at opening.
void ZemLineReader::fill() {
    const uint64_t end = bufferOffset_ + buffer_.size();
    if (end >= totalFileLength_) return;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadChunk, totalFileLength_ - end));
    std::vector<char> chunk(want);
    ssize_t n;
    do {
        n = ::pread(fd_.get(), chunk.data(), want, static_cast<off_t>(end));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        // The file shrank under us or cannot be read: what is left is not there.
        totalFileLength_ = end;
        return;
    }
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + n);
}

std::optional<std::string> ZemLineReader::readLine() {
    if (totalFileLength_ == 0 || currentOffset_ >= totalFileLength_) return std::nullopt;
    if (currentOffset_ < bufferOffset_ || currentOffset_ > bufferOffset_ + buffer_.size()) {
        buffer_.clear();
        bufferOffset_ = currentOffset_;
    }
    size_t start = static_cast<size_t>(currentOffset_ - bufferOffset_);
    size_t searched = start;
    const auto take = [&](size_t end) {
        std::string line(buffer_.begin() + static_cast<ptrdiff_t>(start),
                         buffer_.begin() + static_cast<ptrdiff_t>(end));
        currentOffset_ += line.size();
        return line;
    };
    while (true) {
        const auto from = buffer_.begin() + static_cast<ptrdiff_t>(searched);
        const auto newline = std::find(from, buffer_.end(), '\n');
        if (newline != buffer_.end()) return take(static_cast<size_t>(newline - buffer_.begin()) + 1);
        if (buffer_.size() - start >= kMaxLineBytes) return take(start + kMaxLineBytes);
        searched = buffer_.size();
        // Drop what was read before this line, then read on.
        if (start > 0) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(start));
            bufferOffset_ += start;
            searched -= start;
            start = 0;
        }
        const size_t before = buffer_.size();
        fill();
        if (buffer_.size() == before) break;
    }
    if (buffer_.size() == start) {
        currentOffset_ = totalFileLength_;
        return std::nullopt;
    }
    // The last line of the file without its newline.
    return take(buffer_.size());
}

// ZemCollectQORLogManager

ZemCollectQORLogManager& ZemCollectQORLogManager::sharedInstance() {
    // Threads still running at exit may use it: never destroyed.
    static core::NoDestructor<ZemCollectQORLogManager> instance(nullptr);
    return *instance;
}

ZemCollectQORLogManager::ZemCollectQORLogManager(UploadFunction upload, std::string archivePath,
                                                 std::string logFolder)
    : upload_(std::move(upload)),
      archivePath_(archivePath.empty() ? saveProjPath() : std::move(archivePath)),
      logFolder_(logFolder.empty() ? logFolderPath() : std::move(logFolder)) {
    const auto decoded = archive::unarchiveObjectWithFile(archivePath_, {ZemQORFileInfoMode::kClassName});
    if (!decoded || !decoded.value->array()) return;
    for (const auto& item : *decoded.value->array()) {
        auto mode = ZemQORFileInfoMode::decode(item);
        if (!mode) continue;
        const bool known = std::any_of(filesArr_.begin(), filesArr_.end(),
                                       [&](const auto& m) { return m.fileName == mode->fileName; });
        if (!known) filesArr_.push_back(std::move(*mode));
    }
}

void ZemCollectQORLogManager::setUploadFunction(UploadFunction upload) {
    core::MutexLock lock(mutex_);
    upload_ = std::move(upload);
}

void ZemCollectQORLogManager::setConsoleWriter(ZemLineReader::ConsoleWriter console) {
    core::MutexLock lock(mutex_);
    console_ = std::move(console);
}

std::string ZemCollectQORLogManager::saveProjPath() {
    return FileManager::sharedInstance().createAppRootDirectory() + "/" + kArchiveName;
}

std::string ZemCollectQORLogManager::logFolderPath() {
    return paths::localLibraryFolder() + "/Logs/com.velmora.nimbrel";
}

std::vector<ZemQORFileInfoMode> ZemCollectQORLogManager::filesArr() const {
    core::MutexLock lock(mutex_);
    return filesArr_;
}

bool ZemCollectQORLogManager::save() const {
    archive::Array items;
    for (const auto& mode : filesArr_) items.push_back(mode.encode());
    return archive::archiveRootObjectToFile(archive::Value(std::move(items)), archivePath_);
}

std::vector<std::string> ZemCollectQORLogManager::splitFields(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    std::vector<std::string> fields;
    if (line.empty()) return fields;
    size_t i = 0;
    while (true) {
        std::string field;
        if (i < line.size() && line[i] == '"') {
            // Quoted: a doubled quote stands for one; the field ends at a quote before a comma or
            // the end. A quote followed by anything else is kept as text.
            ++i;
            while (i < line.size()) {
                if (line[i] == '"') {
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    if (i + 1 == line.size() || line[i + 1] == ',') {
                        ++i;
                        break;
                    }
                }
                field += line[i++];
            }
        } else {
            const size_t comma = line.find(',', i);
            const size_t end = comma == std::string_view::npos ? line.size() : comma;
            field.assign(line.substr(i, end - i));
            i = end;
        }
        fields.push_back(std::move(field));
        if (i >= line.size()) break;
        ++i;  // the comma
        if (i == line.size()) {
            fields.emplace_back();
            break;
        }
    }
    return fields;
}

ZemCollectQORLogManager::Record ZemCollectQORLogManager::parseStrToDic(std::string_view line) {
    auto fields = splitFields(line);
    Record record;
    const size_t count = std::min(fields.size(), std::size(kKeys));
    record.reserve(count + 1);
    for (size_t position = 0; position < count; ++position) {
        std::string value = std::move(fields[position]);
        // Line ends inside a field never belong to its value.
        if (position == 13 || position == 14) value = removing(std::move(value), "\r\n");
        record.emplace_back(kKeys[position], std::move(value));
    }
    record.emplace_back(kCategoryKey, kCategory);
    return record;
}

std::vector<uint8_t> ZemCollectQORLogManager::recordsJson(const std::vector<Record>& records) {
    JsonArrayWriter writer;
    for (const auto& record : records) writer.add(record);
    return writer.finish();
}

// JsonArrayWriter: the text nlohmann::ordered_json's dump(2) gives for an array of objects of
// strings, written record by record.

ZemCollectQORLogManager::JsonArrayWriter::JsonArrayWriter(uint64_t expectedInputBytes)
    : expected_(expectedInputBytes) {}

void ZemCollectQORLogManager::JsonArrayWriter::reserveFor(size_t extra) {
    if (out_.size() + extra <= out_.capacity()) return;
    size_t want = out_.size() + extra;
    // The output so far against the input so far, projected onto the whole pass with a little to
    // spare: the buffer is sized once or twice rather than doubled up to twice what it needs.
    if (consumed_ > 0 && expected_ > consumed_) {
        const double ratio = static_cast<double>(out_.size() + extra) / static_cast<double>(consumed_);
        const double projected = ratio * static_cast<double>(expected_) * 1.03 + 4096;
        if (projected > static_cast<double>(want) && projected < static_cast<double>(SIZE_MAX / 2))
            want = static_cast<size_t>(projected);
    } else {
        want = std::max(want, out_.capacity() + out_.capacity() / 2);
    }
    out_.reserve(want);
}

void ZemCollectQORLogManager::JsonArrayWriter::beginRecord(uint64_t inputBytes, size_t fieldBytes) {
    consumed_ += inputBytes;
    // The fixed text of a record (keys, quotes, indentation) is under 512 bytes.
    reserveFor(fieldBytes + 512);
    static constexpr std::string_view kFirst = "[\n  {\n";
    static constexpr std::string_view kNext = ",\n  {\n";
    const std::string_view open = count_ == 0 ? kFirst : kNext;
    out_.insert(out_.end(), open.begin(), open.end());
    ++count_;
}

void ZemCollectQORLogManager::JsonArrayWriter::field(std::string_view key, std::string_view value,
                                                     bool last) {
    auto put = [this](std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); };
    put("    \"");
    put(key);
    put("\": ");
    // Printable ASCII without a quote or backslash stands as it is; anything else (control
    // characters, bytes that are not UTF-8) is written by the JSON library, as the whole array
    // would have been.
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
    });
    if (plain) {
        put("\"");
        put(value);
        put("\"");
    } else {
        const std::string text =
            nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        reserveFor(text.size() + 4);
        put(text);
    }
    put(last ? "\n  }" : ",\n");
}

void ZemCollectQORLogManager::JsonArrayWriter::add(const Record& record, uint64_t inputBytes) {
    size_t bytes = 0;
    for (const auto& [key, value] : record) bytes += key.size() + value.size();
    beginRecord(inputBytes, bytes);
    for (size_t i = 0; i < record.size(); ++i)
        field(record[i].first, record[i].second, i + 1 == record.size());
    if (record.empty()) {
        // An object without members dumps as "{}".
        out_.pop_back();
        static constexpr std::string_view kEmpty = "}";
        out_.insert(out_.end(), kEmpty.begin(), kEmpty.end());
    }
}

void ZemCollectQORLogManager::JsonArrayWriter::addLine(std::string_view line) {
    auto fields = splitFields(line);
    const size_t count = std::min(fields.size(), std::size(kKeys));
    beginRecord(line.size(), line.size());
    for (size_t position = 0; position < count; ++position) {
        if (position == 13 || position == 14)
            fields[position] = removing(std::move(fields[position]), "\r\n");
        field(kKeys[position], fields[position], false);
    }
    field(kCategoryKey, kCategory, true);
}

std::vector<uint8_t> ZemCollectQORLogManager::JsonArrayWriter::finish() {
    static constexpr std::string_view kEmpty = "[]";
    static constexpr std::string_view kClose = "\n]";
    const std::string_view close = count_ == 0 ? kEmpty : kClose;
    out_.insert(out_.end(), close.begin(), close.end());
    std::vector<uint8_t> done = std::move(out_);
    out_ = {};
    count_ = 0;
    consumed_ = 0;
    return done;
}

void ZemCollectQORLogManager::CheckfilesInfo() {
    core::MutexLock lock(mutex_);
    // Without a receiver, reading would move the offsets past lines nobody got.
    if (!upload_) return;
    std::vector<std::string> files;
    if (DIR* dir = ::opendir(logFolder_.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.find(kFileNamePart) != std::string::npos) files.push_back(logFolder_ + "/" + name);
        }
        ::closedir(dir);
    }
    for (const auto& path : files) {
        auto reader = ZemLineReader::initWithFilePath(path, console_);
        if (!reader) continue;
        auto entry = std::find_if(filesArr_.begin(), filesArr_.end(),
                                  [&](const auto& m) { return m.fileName == reader->fileName(); });
        if (entry == filesArr_.end()) {
            ZemQORFileInfoMode mode;
            mode.fileName = reader->fileName();
            mode.fileModifyTime = reader->modefyTime();
            mode.fileIdentity = reader->identity();
            filesArr_.push_back(std::move(mode));
            entry = filesArr_.end() - 1;
        } else {
            const uint64_t stored = static_cast<uint64_t>(entry->fileCurrentOffset);
            const bool sameFile = entry->fileIdentity == 0 || entry->fileIdentity == reader->identity();
            // The time has whole seconds only: lines added within the second of the last read
            // still show as a longer file.
            if (reader->modefyTime() == entry->fileModifyTime && sameFile &&
                reader->totalFileLength() == stored)
                continue;
            entry->fileModifyTime = reader->modefyTime();
            entry->fileIdentity = reader->identity();
            // A file that shrank or was replaced under the same name starts again at its start.
            reader->setM_currentOffset(sameFile && reader->totalFileLength() >= stored ? stored : 0);
        }
        const uint64_t start = reader->m_currentOffset();
        // Each line goes straight into the JSON text handed on: the pass holds that text and
        // one line at a time.
        const uint64_t toRead =
            std::min<uint64_t>(kMaxBytesPerPass + kMaxLineBytes, reader->totalFileLength() - start);
        JsonArrayWriter writer(toRead);
        while (reader->m_currentOffset() - start < kMaxBytesPerPass) {
            auto line = reader->readLine();
            if (!line) break;
            writer.addLine(*line);
        }
        entry->fileCurrentOffset = static_cast<int64_t>(reader->m_currentOffset());
        if (writer.empty()) continue;
        if (upload_) upload_(writer.finish());
        save();
    }
}

}  // namespace ravaviza
