// The upgrade app's message to the port "zem-upgrade-socket": id 0, the data as given, the answer
// logged, and the line for a port that is not there.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/MessagePort.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/TempRoot.h"
#include "upgrade/app/ZemNotify.h"

namespace ravaviza {

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

}  // namespace

TEST(ZemNotify, WithoutThePortLogsThatTheRemoteCannotBeMade) {
    testsupport::TempRoot root("zem-notify");
    testsupport::capturedLog().clear();
    EXPECT_EQ(ZemNotify::sharedInstance().startPostMessage(bytesOf("hello")), std::nullopt);
    EXPECT_TRUE(testsupport::capturedLog().has("[ZemNotify]bRemote create failed"));
    EXPECT_FALSE(testsupport::capturedLog().contains("start send message port"));
}

TEST(ZemNotify, SendsIdZeroWithTheDataAndLogsTheReply) {
    testsupport::TempRoot root("zem-notify");
    struct Case {
        const char* name;
        std::optional<Bytes> answer;
        std::string line;
    } cases[] = {
        {"answer", bytesOf("ok"), "[ZemNotify]start send message port ...  {length = 2, bytes = 0x6f6b}"},
        {"no answer", std::nullopt, "[ZemNotify]start send message port ...  (null)"},
        // A long answer shows its first 32 bytes only.
        {"long answer", Bytes(40, 0xab),
         "[ZemNotify]start send message port ...  {length = 40, bytes = 0x" + repeated("ab", 32) + " ... }"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::capturedLog().clear();
        std::optional<int32_t> gotId;
        Bytes gotData;
        auto port = ipc::LocalMessagePort::create(ZemNotify::kPortName,
                                                  [&](ipc::LocalMessagePort&, int32_t id, const Bytes& data) {
                                                      gotId = id;
                                                      gotData = data;
                                                      return c.answer;
                                                  });
        ASSERT_TRUE(port);
        ASSERT_TRUE(port->start());
        EXPECT_EQ(ZemNotify::sharedInstance().startPostMessage(bytesOf("upgrade")), c.answer);
        port->invalidate();
        ASSERT_TRUE(port->waitUntilStopped(std::chrono::seconds(30))) << "the port's serving did not end";
        EXPECT_EQ(gotId, std::optional<int32_t>(0));
        EXPECT_EQ(gotData, bytesOf("upgrade"));
        EXPECT_TRUE(testsupport::capturedLog().has(c.line)) << c.line;
    }
}

}  // namespace ravaviza
