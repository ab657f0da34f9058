// The tray app's session services as a process of their own, for tests that run several users'
// sessions at once: set up for the account the process runs as (as Hux's start does), driven by
// one command a line on standard input, each answered by one line on standard output.
//   whoami                 "whoami <name> <support folder>"
//   soleid                 makes the per-install nonce when missing: "soleid <value>"
//   signin <id> <password> account sign-in: "signin <1 when stored, else 0>"
//   qrtext                 "qrtext <QR text>" or "qrtext none"
//   qrpoll                 one QR-state poll: "qrpoll <1 when a sign-in was stored, else 0>"
//   record                 "record <userid> <username> <ticket>" or "record none"
//   quit
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "common/account/AccountModel.h"
#include "common/device/UserAccount.h"
#include "contract/SupportFiles.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/WorkQueue.h"
#include "ui/session/log/ZemLogHelper.h"
#include "ui/session/login/RavAvizaLoginHelper.h"
#include "ui/session/login/RavAvizaQZNLogin.h"

namespace {

using namespace ravaviza;
using common::AccountModel;
using hux::RavAvizaLoginHelper;

void answer(const std::string& line) {
    std::cout << line << std::endl;
}

// Runs on the main queue; a sign-in's answer comes from its completion, also on the main queue.
void perform(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    auto& session = RavAvizaLoginHelper::sharedInstance();
    if (command == "whoami") {
        auto account = common::UserAccount::ofProcess();
        answer("whoami " + common::UserAccount::processUserName() + " " +
               (account ? contract::userSupportFolder(account->home) : std::string("none")));
    } else if (command == "soleid") {
        session.createSoleidAndSave();
        answer("soleid " + RavAvizaLoginHelper::getSoleID().value_or("none"));
    } else if (command == "signin") {
        std::string id, password;
        words >> id >> password;
        session.login(hux::Json{{"userid", id}, {"password", password}},
                      [](hux::Reply, hux::Error, bool stored) {
                          answer(std::string("signin ") + (stored ? "1" : "0"));
                      });
    } else if (command == "qrtext") {
        answer("qrtext " + hux::RavAvizaQZNLogin::manager().createQRPath().value_or("none"));
    } else if (command == "qrpoll") {
        const bool before = AccountModel::currentModel().has_value();
        session.CheckQRLoginState([before](hux::Reply, hux::Error) {
            answer(std::string("qrpoll ") + (!before && AccountModel::currentModel() ? "1" : "0"));
        });
    } else if (command == "record") {
        auto record = AccountModel::currentModel();
        answer(record ? "record " + record->userid + " " + record->username + " " + record->decryptTicket()
                      : "record none");
    } else if (command == "quit") {
        dispatch::MainLoop::shared().stop();
    } else {
        answer("unknown " + command);
    }
}

}  // namespace

int main() {
    common::AccountModelHelper::helper().actFor(common::AccountOwner::ProcessUser);
    ZemLogHelper::sharedInstance();
    auto& session = RavAvizaLoginHelper::sharedInstance();
    session.setIsCheckAndShow(false);
    hux::SessionPeers peers;
    peers.vpnRunning = [] { return false; };
    session.setPeers(peers);

    std::thread reader([] {
        for (std::string line; std::getline(std::cin, line);)
            dispatch::WorkQueue::main()->dispatch([line] { perform(line); });
        // The test closed our input or ended: stop as on "quit".
        dispatch::WorkQueue::main()->dispatch([] { dispatch::MainLoop::shared().stop(); });
    });
    reader.detach();
    answer("ready");
    dispatch::MainLoop::shared().run();
    ZemLogHelper::sharedInstance().flush();
    std::cout.flush();
    ::_exit(0);
}
