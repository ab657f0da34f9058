// Writing an archive through the compliance services' helper: the new file replaces the old, and
// each failing step reaches the completion with nothing written.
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

}  // namespace ravaviza
