// What a line costs an idle process: it is written on the thread that logs it while the log
// queue is idle, so no thread of the logger's wakes for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/logger/RotatingLogger.h"
#include "platform/core/Thread.h"
#include "platform/dispatch/WorkQueue.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ThreadProbe.h"

namespace ravaviza {
namespace {

namespace fs = std::filesystem;

TEST(QuietLogger, LinesFromAnIdleProcessWakeNoThreadOfTheLoggersAndAllArriveInOrder) {
    testsupport::TempRoot root{"rav-quiet-log"};
    auto config = common::LogCoreHelper::defaultConfig();
    config.queueLabel = "test.quiet.logger";
    const std::string loggerThread = core::shortThreadName(config.queueLabel);
    common::LogCoreHelper logger(config);

    // Lines as the daemon's come: from queue tasks, one burst after another.
    auto request = dispatch::WorkQueue::create("test.quiet.request");
    std::string expected;
    for (int i = 0; i < 20; ++i) {
        const std::string line = "line " + std::to_string(i);
        request->dispatchSync([&] { logger.writeLog(line, 1); });
        logger.writeLog(line + " again", 1);
        expected += line + " \n" + line + " again \n";
    }
    logger.flush();

    EXPECT_EQ(testsupport::processThreadNames().count(loggerThread), 0u) << "the log queue's thread ran";
    std::string written =
        testsupport::readText(fs::path(root.path()) / "Library/Logs/RavAviza/v5/Logs/Hollin-Info-1.log");
    // Each line is "<date>: <text> \n"; the dates are dropped for the comparison.
    std::string texts;
    for (size_t at = 0; at < written.size();) {
        const size_t end = written.find('\n', at);
        const size_t colon = written.find(": ", at);
        ASSERT_NE(end, std::string::npos);
        ASSERT_LT(colon, end);
        texts += written.substr(colon + 2, end + 1 - colon - 2);
        at = end + 1;
    }
    EXPECT_EQ(texts, expected);
}

}  // namespace
}  // namespace ravaviza
