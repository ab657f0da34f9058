// The network module as the session services reach it: loaded on first use, it escapes, encodes
// QR symbols and reports a failed transfer; a module that cannot be loaded is one logged error
// and a failed request, never a crash.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/support/CapturingLog.h"
#include "ui/session/login/HttpSession.h"
#include "ui/session/transfer/Transfer.h"

namespace ravaviza::hux {

namespace {

// A loopback port nothing listens on: bound, then closed.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class TransferModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::capturedLog().clear();
        transfer::resetForTesting(transfer::kModuleFileName);
    }
    void TearDown() override { transfer::resetForTesting(transfer::kModuleFileName); }
};

TEST_F(TransferModuleTest, LoadsOnFirstUseAndCarriesOutEachCall) {
    const transfer::Functions* network = transfer::module();
    ASSERT_NE(network, nullptr) << transfer::loadError();
    EXPECT_EQ(transfer::module(), network) << "loaded once";
    EXPECT_TRUE(transfer::loadError().empty());

    EXPECT_EQ(network->escape("a b/\xC3\xA9-._~"), "a%20b%2F%C3%A9-._~");
    const auto code = network->encodeQR("https://example.test/login?v=1");
    ASSERT_TRUE(code);
    EXPECT_EQ(code->width % 4, 1) << "a QR symbol is 17 + 4n modules wide";
    EXPECT_EQ(code->modules.size(), static_cast<size_t>(code->width * code->width));
    EXPECT_EQ(code->modules[0], 1) << "the finder pattern's corner is dark";

    transfer::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/zem/ping";
    request.timeoutMs = 2'000;
    request.maxBytes = 1024;
    const transfer::Reply reply = network->perform(request);
    EXPECT_EQ(reply.failure, transfer::Failure::CannotConnect);
    EXPECT_FALSE(reply.errorText.empty());
    EXPECT_EQ(reply.status, 0);
}

TEST_F(TransferModuleTest, MissingModuleIsOneLoggedErrorAndFailsEveryRequest) {
    transfer::resetForTesting("libHuxTransfer-absent.so");
    EXPECT_EQ(transfer::module(), nullptr);
    EXPECT_EQ(transfer::module(), nullptr);
    const std::string error = transfer::loadError();
    EXPECT_NE(error.find("network module libHuxTransfer-absent.so could not be loaded: "), std::string::npos)
        << error;
    EXPECT_EQ(testsupport::capturedLog().count("could not be loaded"), 1u) << "logged once";

    const HttpReply reply =
        HttpSession::perform({"GET", "http://127.0.0.1:1/", "", {}, std::chrono::seconds(1)});
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->domain, "NSURLErrorDomain");
    EXPECT_EQ(reply.error->code, HttpSession::kErrorOther);
    EXPECT_EQ(reply.error->failureReason, error);
    EXPECT_FALSE(reply.json);
}

}  // namespace

}  // namespace ravaviza::hux
