// The network probe's connections, counted at a loopback server: a probe every 20 s reuses the
// connection the server keeps open, and still answers when the server has closed it meanwhile.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/account/AccountManager.h"
#include "common/logger/RotatingLogger.h"
#include "common/server/ZemServerConfig.h"
#include "platform/archive/KeyedArchive.h"
#include "platform/paths/Paths.h"
#include "tests/records/support/RecordsTestSupport.h"
#include "tests/support/PortServer.h"
#include "tests/support/TestFiles.h"

namespace ravaviza {

using common::AccountManager;
using common::ZemServerConfig;
using namespace std::chrono_literals;

namespace {

size_t countLines(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(line + "\n", at)) != std::string::npos; at += line.size() + 1) {
        if (at == 0 || text[at - 1] == '\n') ++n;
    }
    return n;
}

class ProbeConnections : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directories(paths::machineSupportFolder()); }
    void TearDown() override { common::LogCoreHelper::sharedInstance().flush(); }

    // A server answering every GET; its accepted and closed connections go to a file of their own.
    std::unique_ptr<testsupport::PortServer> server(const std::string& name,
                                                    std::vector<std::string> options) {
        std::vector<std::string> args{RAVAVIZA_PYTHON, RECORDS_HTTP_SERVER,
                                      "--connections", connections(name),
                                      "--log",         root_.path() + "/" + name + ".log"};
        args.insert(args.end(), options.begin(), options.end());
        return std::make_unique<testsupport::PortServer>(std::move(args), 10s);
    }
    std::string connections(const std::string& name) const {
        return root_.path() + "/" + name + ".connections";
    }
    size_t accepted(const std::string& name) const {
        return countLines(recordstest::readFile(connections(name)), "accepted");
    }
    size_t closed(const std::string& name) const {
        return countLines(recordstest::readFile(connections(name)), "closed");
    }
    size_t requests(const std::string& name) const {
        return countLines(recordstest::readFile(root_.path() + "/" + name + ".log"), "/zem/ping");
    }

    void configure(int intranetPort, int extranetPort) {
        ASSERT_TRUE(archive::archiveRootObjectToFile(
            archive::Array{archive::Array{"127.0.0.1", std::to_string(intranetPort)},
                           archive::Array{"127.0.0.1", std::to_string(extranetPort)}},
            paths::serverConfigFile()));
    }
    int64_t probe() {
        ZemServerConfig config;
        int64_t type = -1;
        AccountManager::shareManager().NetWorkType(config, [&](int64_t t) { type = t; });
        return type;
    }

    recordstest::TempRoot root_;
};

}  // namespace

TEST_F(ProbeConnections, ProbesReuseTheConnectionTheServerKeepsAndReconnectWhenItWasClosed) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        bool waitForClose;  // each probe after the server has closed the connection of the one before
        size_t connections;
    };
    const Case cases[] = {
        {"kept open", {"--keep-alive", "60"}, false, 1},
        {"closed after each reply (HTTP/1.0)", {}, false, 3},
        {"closed by the server while idle", {"--keep-alive", "0.2"}, true, 3},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "intranet" + std::to_string(round++);
        auto intranet = server(name, c.options);
        ASSERT_GT(intranet->port(), 0);
        configure(intranet->port(), testsupport::closedPort());
        for (size_t i = 1; i <= 3; ++i) {
            EXPECT_EQ(probe(), 0) << "probe " << i;
            EXPECT_EQ(requests(name), i);
            if (c.waitForClose) {
                ASSERT_TRUE(testsupport::eventually([&] { return closed(name) == i; }, 20s))
                    << "the server closing connection " << i
                    << "; seen: " << recordstest::readFile(connections(name));
            }
        }
        EXPECT_EQ(accepted(name), c.connections) << recordstest::readFile(connections(name));
    }
}

TEST_F(ProbeConnections, AnExtranetProbeKeepsItsConnectionWhileTheIntranetRefuses) {
    auto extranet = server("extranet", {"--keep-alive", "60"});
    ASSERT_GT(extranet->port(), 0);
    configure(testsupport::closedPort(), extranet->port());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(probe(), 1);
    EXPECT_EQ(requests("extranet"), 3u);
    EXPECT_EQ(accepted("extranet"), 1u);
}

}  // namespace ravaviza
