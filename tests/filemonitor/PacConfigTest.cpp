// The PAC commands against a recording networksetup in the tool folder of a temporary root:
// which runs each operation makes, with each service an argument of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "daemon/filemonitor/ZemNetworkPACConfig.h"
#include "platform/paths/Paths.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestFiles.h"

namespace ravaviza {

namespace fs = std::filesystem;
using hollin::ZemNetworkPACConfig;

namespace {

class PacConfig : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::capturedLog().clear();
        fs::create_directories(paths::toolFolder());
        const std::string tool = paths::toolFolder() + "/networksetup";
        // Records each run as its arguments in brackets; lists three services, one too short.
        std::ofstream(tool) << "#!/bin/sh\n"
                               "for a in \"$@\"; do printf '[%s]' \"$a\" >> '"
                            << record_
                            << "'; done\n"
                               "echo >> '"
                            << record_
                            << "'\n"
                               "if [ \"$1\" = -setautoproxyurl ] && [ \"$3\" = ' ' ]; then\n"
                               "  echo 'no address to clear' >&2; exit 1\n"
                               "fi\n"
                               "if [ \"$1\" = -listallnetworkservices ]; then\n"
                               "  printf 'An asterisk (*) denotes that a network service is disabled.\\n"
                               "Wi-Fi\\nx\\n*Office \"LAN\"; id\\n'\n"
                               "fi\n";
        ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
    }
    std::string runs() { return fs::exists(record_) ? testsupport::readText(record_) : std::string(); }

    testsupport::TempRoot root_{"rav-pac"};
    std::string record_ = root_.path() + "/runs.txt";
    ZemNetworkPACConfig pac_{{.machineName = [] { return std::string("host-7"); },
                              .version = [] { return std::string("5.2.1.9"); }}};
};

}  // namespace

// Clearing an address turns its state off even when the clear itself fails (this stand-in fails
// it), as the two commands of one shell line do.
TEST_F(PacConfig, SetsAndClearsEachServicesAddress) {
    pac_.configPac({{"Wi-Fi", "http://pac/a.pac"}, {"Office \"LAN\"; id", " "}});
    EXPECT_EQ(runs(),
              "[-setautoproxyurl][Office \"LAN\"; id][ ]\n"
              "[-setautoproxystate][Office \"LAN\"; id][off]\n"
              "[-setautoproxyurl][Wi-Fi][http://pac/a.pac]\n");
    EXPECT_TRUE(
        testsupport::capturedLog().contains("[configPac] back 'Office \"LAN\"; id' pac, but is null res: "));
    EXPECT_TRUE(testsupport::capturedLog().contains("error: no address to clear"));
    EXPECT_TRUE(testsupport::capturedLog().contains("[configPac] back 'Wi-Fi' pac, res:   error: (null)"));
}

TEST_F(PacConfig, BuildsAddressesOnlyFromWholeEntries) {
    pac_._configPAC("http://pac/p", {"Wi-Fi|10.0.0.5|x", "Eth|10.0.0.6", "|10.0.0.7|x", "Eth||x", "A|1|2|3"});
    EXPECT_EQ(runs(), "[-setautoproxyurl][Wi-Fi][http://pac/p?pc=host-7&ip=10.0.0.5&ver=5.2.1.9]\n");
}

TEST_F(PacConfig, StateGoesToEveryListedServiceOfThreeCharactersOrMore) {
    pac_.configPacState("on");
    EXPECT_EQ(runs(),
              "[-listallnetworkservices]\n"
              "[-setautoproxystate][Wi-Fi][on]\n"
              "[-setautoproxystate][*Office \"LAN\"; id][on]\n");
    EXPECT_TRUE(
        testsupport::capturedLog().contains("[configPacState] set network /usr/sbin/networksetup "
                                            "-setautoproxystate \"Wi-Fi\" on autoproxystate. res: "));
    EXPECT_TRUE(
        testsupport::capturedLog().contains("[configPacState] get network service. res: An asterisk"));
}

}  // namespace ravaviza
