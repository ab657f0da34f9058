// The compliance services' archive helper: reading gives plain values only; writing replaces the
// old file, and each failing step reaches the completion with nothing written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/archive/KeyedArchive.h"
#include "tests/support/TempRoot.h"
#include "ui/session/compliance/KeyedArchiverExtension.h"

namespace ravaviza {

namespace fs = std::filesystem;

TEST(KeyedArchiverExtension, ReplacesTheFileOrHandsTheFailingStepToTheCompletion) {
    testsupport::TempRoot root("rav-archiver");
    const std::string file = root.path() + "/record.archive";
    const archive::Value object = archive::Dictionary{{"name", "ana"}, {"count", int64_t{3}}};
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string path;
        bool succeeds;
    } cases[] = {
        {"new file", [] {}, file, true},
        {"over an old file", [&] { std::ofstream(file) << "old"; }, file, true},
        {"over a folder with contents",
         [&] {
             fs::remove(file);
             fs::create_directories(file + "/inside");
         },
         file, false},
        {"in a missing folder", [] {}, root.path() + "/missing/record.archive", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        int calls = 0;
        std::optional<core::ErrorValue> error;
        KeyedArchiverExtension::archiveWithRootObject(object, true, c.path, [&](auto e) {
            ++calls;
            error = e;
        });
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(!error.has_value(), c.succeeds) << (error ? error->failureReason : "");
        if (c.succeeds) {
            auto decoded = archive::unarchiveObjectWithFile(c.path);
            ASSERT_TRUE(decoded) << decoded.error;
            EXPECT_EQ(*decoded.value, object);
        }
    }
    EXPECT_TRUE(fs::is_directory(file + "/inside")) << "a failed removal stops before the write";
}

TEST(KeyedArchiverExtension, ReadsOnlyArchivesOfPlainValues) {
    testsupport::TempRoot root("rav-archiver-read");
    const std::string file = root.path() + "/complianceInfo";
    const archive::Value plain = archive::Dictionary{
        {"access", archive::Dictionary{{"firewall", "1"}, {"ent_domain", "corp.example"}}},
        {"list", archive::Array{int64_t{1}, 2.5, true, archive::Null{}}}};
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::optional<archive::Value> expected;
    } cases[] = {
        {"no file", [] {}, std::nullopt},
        {"strings, numbers, arrays and null",
         [&] { ASSERT_TRUE(archive::archiveRootObjectToFile(plain, file)); }, plain},
        {"data inside",
         [&] {
             ASSERT_TRUE(archive::archiveRootObjectToFile(
                 archive::Dictionary{{"access", archive::Array{archive::Data{1, 2, 3}}}}, file));
         },
         std::nullopt},
        {"a date", [&] { ASSERT_TRUE(archive::archiveRootObjectToFile(archive::Date{1.0e9}, file)); },
         std::nullopt},
        {"not an archive", [&] { std::ofstream(file, std::ios::trunc) << "access=1"; }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        EXPECT_EQ(KeyedArchiverExtension::unarchivedObjectWithFilePath(file), c.expected);
    }
}

}  // namespace ravaviza
